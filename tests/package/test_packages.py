#!/usr/bin/env python3
"""The Debian packages of a build, as a user gets them: both made by scripts/package from this build
tree and checked (lintian without errors, systemd-analyze verify on the unit), their contents and
dependencies looked at, then unpacked into a temporary root and started from there: the service answers
/v1/info on loopback, and the player starts on the offscreen platform (talking only to that service) and
quits cleanly on SIGTERM.

    test_packages.py <source folder> <build folder>
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def contents(deb):
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
    return {line.split()[5].lstrip(".") for line in listing.splitlines()}


def main():
    source, build = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp(prefix="corvan-packages-")
    processes = []
    try:
        made = subprocess.run([os.path.join(source, "scripts", "package"), "--build-dir", build, "--output",
                               os.path.join(scratch, "debs"), "--check"], capture_output=True, text=True)
        print(made.stderr, end="")
        if made.returncode != 0:
            fail("scripts/package --check failed:\n" + made.stdout)
        debs = made.stdout.split()
        player = next(d for d in debs if os.path.basename(d).startswith("corvan_"))
        service = next(d for d in debs if os.path.basename(d).startswith("corvan-sync-service_"))

        # What each holds and needs.
        depends = field(player, "Depends")
        for needed in ("libqt6core6", "libqt6widgets6", "libmpv2", "libtag1v5", "libqt6keychain1", "libsecret-1-0"):
            if needed not in depends:
                fail("corvan does not depend on %s: %s" % (needed, depends))
        files = contents(player)
        for path in ("/usr/bin/corvan", "/usr/share/applications/corvan.desktop",
                     "/usr/share/icons/hicolor/scalable/apps/corvan.svg", "/usr/share/doc/corvan/copyright"):
            if path not in files:
                fail("corvan lacks " + path)
        if not any(re.match(r"^/usr/lib/[^/]+/corvan/libcorvan_app\.so\.0$", path) for path in files):
            fail("corvan lacks its library in a private folder: %s" % sorted(files))
        if "libssl3" not in field(service, "Depends"):
            fail("corvan-sync-service does not depend on libssl3")
        files = contents(service)
        for path in ("/usr/bin/corvan-sync-service", "/lib/systemd/system/corvan-sync-service.service",
                     "/etc/corvan-sync-service/config"):
            if path not in files:
                fail("corvan-sync-service lacks " + path)
        if any(name.endswith("server_secret") or "/var/lib/" in name for name in files):
            fail("corvan-sync-service ships state: %s" % sorted(files))
        control = os.path.join(scratch, "control")
        subprocess.run(["dpkg-deb", "-e", service, control], check=True)
        with open(os.path.join(control, "conffiles")) as conffiles:
            if conffiles.read().split() != ["/etc/corvan-sync-service/config"]:
                fail("the config file is not a conffile")

        root = os.path.join(scratch, "root")
        for deb in (player, service):
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)

        # The service from the unpacked tree, with the packaged config (its listen address overridden by a
        # flag: loopback only, a free port).
        data = os.path.join(scratch, "service-data")
        service_log = open(os.path.join(scratch, "service.log"), "wb")
        daemon = subprocess.Popen([os.path.join(root, "usr/bin/corvan-sync-service"), "--config",
                                   os.path.join(root, "etc/corvan-sync-service/config"), "--data", data,
                                   "--listen", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=service_log, stdin=subprocess.DEVNULL)
        processes.append(daemon)
        line = daemon.stdout.readline().decode().strip()
        match = re.match(r"^listening on 127\.0\.0\.1:(\d+)$", line)
        if not match:
            fail("the unpacked service did not start: %r" % line)
        url = "http://127.0.0.1:" + match.group(1)
        with urllib.request.urlopen(url + "/v1/info", timeout=10) as answer:
            info = json.load(answer)
        if "latest_version" not in info:
            fail("/v1/info answered %r" % info)

        # The player from the unpacked tree, in a home of its own, its sync server the unpacked service.
        home = {name: os.path.join(scratch, "player", name) for name in ("home", "data", "config", "cache", "runtime")}
        for path in home.values():
            os.makedirs(path, mode=0o700)
        os.makedirs(os.path.join(home["data"], "corvan"))
        with open(os.path.join(home["data"], "corvan", "app_settings.json"), "w") as settings:
            json.dump({"syncServer": {"url": url}}, settings)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QT_", "CORVAN_", "LD_"))}
        env.update({"HOME": home["home"], "XDG_DATA_HOME": home["data"], "XDG_CONFIG_HOME": home["config"],
                    "XDG_CACHE_HOME": home["cache"], "XDG_RUNTIME_DIR": home["runtime"],
                    "QT_QPA_PLATFORM": "offscreen", "QT_LOGGING_RULES": "qt.qpa.*=false",
                    "PULSE_SERVER": "unix:" + os.path.join(home["runtime"], "no-sound-server")})
        player_log = os.path.join(scratch, "player.log")
        with open(player_log, "wb") as log:
            program = subprocess.Popen([os.path.join(root, "usr/bin/corvan")], env=env, stdout=log, stderr=log,
                                       stdin=subprocess.DEVNULL, cwd=home["home"])
        processes.append(program)

        def player_output():
            with open(player_log, errors="replace") as log:
                return log.read()

        wait_until(lambda: "Route: /storage" in player_output() or program.poll() is not None, 30,
                   "the unpacked player's first screen")
        if program.poll() is not None:
            fail("the unpacked player ended at start:\n" + player_output())
        with open("/proc/%d/maps" % program.pid) as maps:
            if os.path.join(root, "usr/lib") not in maps.read():
                fail("the unpacked player did not load its libraries from the unpacked tree")

        def service_output():
            with open(os.path.join(scratch, "service.log"), errors="replace") as log:
                return log.read()

        # Its first-open event went to the service it was given.
        wait_until(lambda: "POST /v1/app/events 200" in service_output(), 20, "the player's first-open event")
        program.send_signal(signal.SIGTERM)
        try:
            code = program.wait(20)
        except subprocess.TimeoutExpired:
            fail("the unpacked player did not end on SIGTERM")
        if code != 0:
            fail("the unpacked player ended with %d:\n%s" % (code, player_output()))
        daemon.send_signal(signal.SIGTERM)
        if daemon.wait(20) != 0:
            fail("the unpacked service did not stop cleanly:\n" + service_output())
        print("packages: %s and %s made, checked, unpacked and started" % (os.path.basename(player),
                                                                           os.path.basename(service)))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
