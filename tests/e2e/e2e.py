"""Two real `corvan` devices and the real `corvan-sync-service` on loopback, driven from outside.

A device is a folder tree of its own (HOME, XDG folders, TMPDIR, a music folder), a private session bus
with a throwaway gnome-keyring holding its account, and the `corvan` executable of a test build
(CORVAN_E2E_HOOKS) started on the offscreen platform against the service behind a fault proxy. Nothing
here talks to anything but 127.0.0.1, and every wait is bounded.
"""

import ctypes
import hashlib
import json
import math
import os
import re
import shutil
import signal
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid
import wave

from fault_proxy import FaultProxy

FIXED_CODE = "480213"
MASTER_PASSWORD = "e2e master password 7f3a9c"
EMAIL = "e2e.listener@example.org"
DB_RELATIVE = os.path.join(".corvan", "db", "library.sqlite")


def _executable(variable):
    path = os.environ.get(variable, "")
    return os.path.abspath(path) if path else ""


class Binaries:
    corvan = _executable("CORVAN_E2E_CORVAN")
    service = _executable("CORVAN_E2E_SERVICE")
    tool = _executable("CORVAN_E2E_TOOL")


def log(*parts):
    print("[%8.2f]" % (time.monotonic() - _T0), *parts, flush=True)


_T0 = time.monotonic()


def _die_with_parent():
    """Runs in the child before exec: the child is killed when the test process goes away."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_until(predicate, timeout, what, interval=0.2):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# --- audio files made here: real WAV by the wave module, FLAC by sox and MP3 by lame from it -----------

def _riff_info_chunk(title):
    text = title.encode("utf-8") + b"\0"
    if len(text) % 2:
        text += b"\0"
    inam = b"INAM" + struct.pack("<I", len(text)) + text
    return b"LIST" + struct.pack("<I", 4 + len(inam)) + b"INFO" + inam


def make_wav(path, title, frequency, seconds=1.0, rate=22050):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frames = bytearray()
    for i in range(int(rate * seconds)):
        frames += struct.pack("<h", int(12000 * math.sin(2 * math.pi * frequency * i / rate)))
    tmp = path + ".partial"
    with wave.open(tmp, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))
    with open(tmp, "rb") as f:
        data = f.read()
    info = _riff_info_chunk(title)
    data = data[:4] + struct.pack("<I", len(data) - 8 + len(info)) + data[8:] + info
    with open(tmp, "wb") as f:
        f.write(data)
    return tmp


def make_audio(path, title, frequency, seconds=1.0):
    """Writes a real audio file of the extension's format with `title` in its tags, atomically."""
    wav = make_wav(path, title, frequency, seconds)
    ext = os.path.splitext(path)[1].lower()
    if ext == ".wav":
        os.rename(wav, path)
        return path
    encoded = path + ".partial" + ext
    if ext == ".flac":
        command = ["sox", wav, "--comment", "TITLE=" + title, encoded]
    elif ext == ".mp3":
        command = ["lame", "--quiet", "--tt", title, wav, encoded]
    else:
        raise ValueError(ext)
    subprocess.run(command, check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.unlink(wav)
    os.rename(encoded, path)
    return path


def copy_into(source, folder, name=None):
    """Copies as a user would: a new name appears with its full content (written aside, then renamed)."""
    target = os.path.join(folder, name or os.path.basename(source))
    shutil.copyfile(source, target + ".copying")
    os.rename(target + ".copying", target)
    return target


# --- the service ---------------------------------------------------------------------------------------

class Service:
    def __init__(self, root, public_url, extra=()):
        self.root = root
        self.data = os.path.join(root, "data")
        self.log_path = os.path.join(root, "service.log")
        self.public_url = public_url
        self.extra = list(extra)
        self.port = 0
        self.process = None
        self.otp_command = os.path.join(root, "deliver-code")
        os.makedirs(root, exist_ok=True)
        with open(self.otp_command, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\n")
        os.chmod(self.otp_command, 0o700)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self, extra=None):
        port_file = os.path.join(self.root, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        args = [Binaries.service, "--data", self.data, "--listen", "127.0.0.1:%d" % self.port,
                "--port-file", port_file, "--public-url", self.public_url,
                "--test-fixed-otp-code", FIXED_CODE, "--otp-delivery", "command",
                "--otp-command", self.otp_command] + self.extra + list(extra or [])
        logfile = open(self.log_path, "ab")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=logfile,
                                        preexec_fn=_die_with_parent)
        logfile.close()
        wait_until(lambda: os.path.exists(port_file) or self.process.poll() is not None, 20, "the service's port")
        if self.process.poll() is not None:
            raise AssertionError("the service ended at start:\n" + self.log_tail())
        with open(port_file) as f:
            self.port = int(f.read().strip())
        wait_until(lambda: _health(self.url), 20, "the service's health answer")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                return self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        return None

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def log_tail(self, lines=30):
        with open(self.log_path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")


def _health(url):
    try:
        with urllib.request.urlopen(url + "/v1/health", timeout=2) as answer:
            return answer.status == 200
    except OSError:
        return False


def api(url, method, path, body=None, token=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read() or b"{}")


def sign_in(url, email, device_uid):
    api(url, "POST", "/v1/auth/email/request", {"email": email})
    return api(url, "POST", "/v1/auth/email/verify",
               {"email": email, "code": FIXED_CODE, "device_uid": device_uid, "platform": "linux"})


# --- a device ------------------------------------------------------------------------------------------

class Device:
    def __init__(self, name, root, api_url):
        self.name = name
        self.root = os.path.join(root, name)
        self.api_url = api_url
        self.dirs = {k: os.path.join(self.root, k) for k in ("home", "data", "config", "cache", "runtime", "tmp")}
        for path in self.dirs.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        self.music = os.path.join(self.dirs["home"], "Music")
        self.log_path = os.path.join(self.root, "corvan.log")
        self.device_uid = str(uuid.uuid4())
        self.storage_id = str(uuid.uuid4())
        self.process = None
        self.bus = None
        self._start_bus()

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "XDG_", "QT_", "CORVAN_TEST"))}
        env.update({
            "HOME": self.dirs["home"], "XDG_DATA_HOME": self.dirs["data"], "XDG_CONFIG_HOME": self.dirs["config"],
            "XDG_CACHE_HOME": self.dirs["cache"], "XDG_RUNTIME_DIR": self.dirs["runtime"], "TMPDIR": self.dirs["tmp"],
            "QT_QPA_PLATFORM": "offscreen", "QT_LOGGING_RULES": "qt.qpa.*=false",
            "QT_MESSAGE_PATTERN": "%{time yyyy-MM-ddTHH:mm:ss.zzz} %{message}",
            # No sound server: the audio player falls back to its null output.
            "PULSE_SERVER": "unix:" + os.path.join(self.dirs["runtime"], "no-sound-server"),
            "CORVAN_TEST_API_BASE_URL": self.api_url, "CORVAN_TEST_WEB_BASE_URL": self.api_url + "/",
        })
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def _start_bus(self):
        """A session bus with an unlocked throwaway key store, kept until close(): it lives while its
        stdin is open, so it also ends when the test process dies."""
        script = ("echo -n throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                  'echo "$DBUS_SESSION_BUS_ADDRESS" && exec timeout 3600 cat >/dev/null')
        env = self.env()
        self.bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script], env=env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    preexec_fn=_die_with_parent)
        line = self.bus.stdout.readline().decode().strip()
        if not line:
            raise AssertionError("%s: no session bus" % self.name)
        self.bus_address = line

    def tool(self, command, payload):
        result = subprocess.run([Binaries.tool, command], input=json.dumps(payload).encode(), env=self.env(),
                                capture_output=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("%s: corvan_e2e_tool %s failed: %s" % (self.name, command, result.stderr.decode()))
        return result.stdout.decode()

    def seed(self, tokens, vault_id):
        os.makedirs(self.music, exist_ok=True)
        self.vault_id = vault_id
        self.tool("seed", {"email": EMAIL, "refresh_token": tokens["refresh_token"], "device_uid": self.device_uid,
                           "master_password": MASTER_PASSWORD, "storage_id": self.storage_id,
                           "folder": self.music, "vault_id": vault_id})

    def set_master_password(self, password):
        """The remembered master password replaced, as when the user types another one."""
        assert not self.running()
        self.tool("password", {"email": EMAIL, "master_password": password})

    def secrets(self):
        return json.loads(self.tool("secrets", {}))

    def edit(self, action, **members):
        assert not self.running()
        payload = {"folder": self.music, "storage_id": self.storage_id, "vault_id": self.vault_id,
                   "action": action}
        payload.update(members)
        return self.tool("edit", payload)

    def start(self):
        assert not self.running()
        self._log_offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        logfile = open(self.log_path, "ab")
        self.process = subprocess.Popen([Binaries.corvan], env=self.env(), stdout=logfile, stderr=logfile,
                                        stdin=subprocess.DEVNULL, cwd=self.dirs["home"], preexec_fn=_die_with_parent)
        logfile.close()
        wait_until(lambda: "Route: /home" in self.log_since_start() or self.process.poll() is not None,
                   30, "%s's home screen" % self.name)
        if self.process.poll() is not None:
            raise AssertionError("%s ended at start:\n%s" % (self.name, self.log_since_start()))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """SIGTERM, as at logout: the program ends normally (exit status 0) within the bound."""
        if not self.running():
            return None
        self.process.terminate()
        try:
            code = self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
            raise AssertionError("%s did not end within 30 s of SIGTERM" % self.name)
        return code

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait(10)

    def close(self):
        self.kill()
        if self.bus and self.bus.poll() is None:
            self.bus.stdin.close()
            try:
                self.bus.wait(10)
            except subprocess.TimeoutExpired:
                self.bus.kill()
        _kill_left_keyring_daemons(self.dirs["runtime"])

    def log_since_start(self):
        with open(self.log_path, "rb") as f:
            f.seek(getattr(self, "_log_offset", 0))
            return f.read().decode("utf-8", "replace")

    # What the device has, read from outside.
    def db(self):
        path = os.path.join(self.music, DB_RELATIVE)
        return sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)

    def tracks(self):
        with self.db() as db:
            rows = db.execute("SELECT track_uid, path, has_local_file, title, content_sha256 FROM track").fetchall()
        return [dict(zip(("uid", "path", "present", "title", "content"), row)) for row in rows]

    def playlists(self):
        with self.db() as db:
            rows = db.execute("SELECT playlist_uid, name, entries FROM playlist").fetchall()
        return [{"uid": r[0], "name": r[1], "entries": json.loads(r[2] or "[]")} for r in rows]

    def outbox(self):
        with self.db() as db:
            return db.execute("SELECT op_type, status FROM outbox_entry").fetchall()

    def integrity(self):
        with self.db() as db:
            return db.execute("PRAGMA integrity_check").fetchone()[0]


def _kill_left_keyring_daemons(runtime_dir):
    """The key store daemon of a device normally ends with its bus; one that did not is found by the
    device's own runtime folder in its environment and ended, so nothing outlives the test."""
    marker = ("XDG_RUNTIME_DIR=" + runtime_dir).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            os.kill(int(pid), signal.SIGKILL)
        except (OSError, ProcessLookupError):
            pass


# --- two devices and a service -------------------------------------------------------------------------

class World:
    """The service behind its fault proxy, one account with one server storage, devices A and B linked
    to it. Everything ends (devices stopped, bus and service stopped) when the `with` block is left."""

    def __init__(self, name, service_args=()):
        self.root = tempfile.mkdtemp(prefix="corvan-e2e-%s-" % name)
        self.proxy = FaultProxy()
        self.service = Service(os.path.join(self.root, "service"), self.proxy.url, service_args)
        self.devices = {}
        self.known_secrets = {FIXED_CODE, MASTER_PASSWORD}
        self.files = os.path.join(self.root, "made")

    def __enter__(self):
        if self.devices:
            return self  # entered already (started by a helper, then used in a `with` block)
        try:
            self.service.start()
            self.proxy.target_port = self.service.port
            first = sign_in(self.service.url, EMAIL, "e2e-harness")
            self.known_secrets.update({first["access_token"], first["refresh_token"]})
            self.vault_id = api(self.service.url, "POST", "/v1/vaults", {"name": "E2E library", "sync_mode": "merge_all"},
                                token=first["access_token"])["id"]
            for name in ("A", "B"):
                device = Device(name, self.root, self.proxy.url)
                self.devices[name] = device
                tokens = sign_in(self.service.url, EMAIL, device.device_uid)
                self.known_secrets.update({tokens["access_token"], tokens["refresh_token"]})
                device.seed(tokens, self.vault_id)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, kind, value, tb):
        for device in self.devices.values():
            device.close()
        self.service.stop()
        self.proxy.stop()
        if kind is None and not os.environ.get("CORVAN_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            log("kept for inspection:", self.root)

    @property
    def a(self):
        return self.devices["A"]

    @property
    def b(self):
        return self.devices["B"]

    def make(self, name, title, frequency, seconds=1.0):
        return make_audio(os.path.join(self.files, name), title, frequency, seconds)

    def syncs_of(self, since=0.0):
        return self.proxy.requests_since(since, "POST", r"^/v1/vaults/[^/]+/sync")


# --- many users: two instances behind haproxy --------------------------------------------------------------

SYNC_CLUSTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sync-cluster")
PSQL = "/usr/lib/postgresql/15/bin/psql"


class ClusterService:
    """Two corvan-sync-service instances on PostgreSQL and the S3 test store, behind haproxy, all started by
    scripts/sync-cluster on loopback: frontend 1 prefers instance 1, frontend 2 instance 2, each falling back
    on the other while its own is down."""

    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, "instance-1")
        self.otp_command = os.path.join(os.path.dirname(root), "deliver-code")
        self.env = {}
        with open(self.otp_command, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\n")
        os.chmod(self.otp_command, 0o700)

    @property
    def url(self):
        return self.env["BALANCED_URL"]

    def frontend_port(self, n):
        return int(self.env["FRONTEND_%d_URL" % n].rsplit(":", 1)[1])

    def start(self):
        result = subprocess.run(
            [SYNC_CLUSTER, "start", self.root, "--test-fixed-otp-code", FIXED_CODE, "--otp-delivery", "command",
             "--otp-command", self.otp_command],
            env=dict(os.environ, CORVAN_SYNC_SERVICE=Binaries.service), capture_output=True, timeout=180)
        if result.returncode != 0:
            raise AssertionError("sync-cluster did not start:\n" + result.stderr.decode("utf-8", "replace"))
        for line in result.stdout.decode().splitlines():
            name, _, value = line.partition("=")
            self.env[name] = value

    def stop(self):
        if self.env:
            subprocess.run([SYNC_CLUSTER, "stop", self.root], capture_output=True, timeout=180)
            self.env = {}

    def kill_instance(self, n):
        os.kill(int(self.env["INSTANCE_%d_PID" % n]), signal.SIGKILL)

    def instance_log(self, n):
        with open(os.path.join(self.root, "instance-%d.log" % n), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def store_requests(self):
        with open(os.path.join(self.root, "store", "requests.log"), "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def query(self, sql):
        """Rows of a query on the shared database, as lists of texts."""
        result = subprocess.run([PSQL, self.env["DATABASE_URL"], "-tA", "-F", "\t", "-c", sql],
                                capture_output=True, timeout=60, check=True)
        return [line.split("\t") for line in result.stdout.decode().splitlines() if line]

    def log_tail(self, lines=30):
        text = self.instance_log(1) + self.instance_log(2)
        return "\n".join(text.splitlines()[-lines:])


class ClusterWorld(World):
    """As World, with the service for many users: device A talks to frontend 1 (instance 1) and B to
    frontend 2 (instance 2), each through a fault proxy of its own."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix="corvan-e2e-%s-" % name)
        # The database server runs as an unprivileged user, which must reach its folder.
        os.chmod(self.root, 0o711)
        self.proxies = {"A": FaultProxy(), "B": FaultProxy()}
        self.proxy = self.proxies["A"]
        self.service = ClusterService(os.path.join(self.root, "cluster"))
        self.devices = {}
        self.known_secrets = {FIXED_CODE, MASTER_PASSWORD}
        self.files = os.path.join(self.root, "made")

    def __enter__(self):
        if self.devices:
            return self
        try:
            self.service.start()
            self.proxies["A"].target_port = self.service.frontend_port(1)
            self.proxies["B"].target_port = self.service.frontend_port(2)
            first = sign_in(self.service.url, EMAIL, "e2e-harness")
            self.known_secrets.update({first["access_token"], first["refresh_token"]})
            self.vault_id = api(self.service.url, "POST", "/v1/vaults", {"name": "E2E library", "sync_mode": "merge_all"},
                                token=first["access_token"])["id"]
            for name in ("A", "B"):
                device = Device(name, self.root, self.proxies[name].url)
                self.devices[name] = device
                tokens = sign_in(self.service.url, EMAIL, device.device_uid)
                self.known_secrets.update({tokens["access_token"], tokens["refresh_token"]})
                device.seed(tokens, self.vault_id)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, kind, value, tb):
        for device in self.devices.values():
            device.close()
        self.service.stop()
        for proxy in self.proxies.values():
            proxy.stop()
        if kind is None and not os.environ.get("CORVAN_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            log("kept for inspection:", self.root)

    def syncs_of(self, since=0.0):
        return [r for p in self.proxies.values() for r in p.requests_since(since, "POST", r"^/v1/vaults/[^/]+/sync")]
