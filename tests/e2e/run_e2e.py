#!/usr/bin/env python3
"""The two-device cases, one per ctest test: `run_e2e.py [--build DIR] CASE... | all`.

Environment (set by CTest; otherwise taken from --build, build/ci by default): CORVAN_E2E_CORVAN,
CORVAN_E2E_SERVICE, CORVAN_E2E_TOOL (the executables). CORVAN_E2E_ROUNDS repeats every fault row (1 by
default; the soak runs more), CORVAN_E2E_KEEP keeps the folders of a run for inspection.
"""

import os
import random
import sqlite3
import sys
import time
import traceback

import checks
from e2e import MASTER_PASSWORD, Binaries, ClusterWorld, World, copy_into, log, wait_until

ROUNDS = max(1, int(os.environ.get("CORVAN_E2E_ROUNDS", "1")))
TICK_BOUND = 45  # seconds: the 2 s re-check, a 20 s tick and a margin for a loaded machine
TITLES = ["Quiet Harbour Lights", "Ember Road At Dusk", "Tide Tables For Two", "Northern Glass Choir"]


def require_sync(world, since):
    """After a file landed in A's linked folder at `since`: a device asks the service to sync in time."""
    wait_until(lambda: world.syncs_of(since), TICK_BOUND, "a sync request from a device")


def make_files(world, prefix, count, formats=(".flac", ".mp3", ".wav")):
    made = []
    for i in range(count):
        title = "%s %s %d" % (TITLES[i % len(TITLES)], prefix, i)
        ext = formats[i % len(formats)]
        made.append(world.make("%s-%02d%s" % (prefix, i, ext), title, 300 + 37 * (hash(prefix) % 50) + 11 * i))
    return made


def started_world(name, service_args=()):
    world = World(name, service_args).__enter__()
    try:
        world.a.start()
        world.b.start()
    except BaseException:
        world.__exit__(*sys.exc_info())
        raise
    return world


def seeded_library(world, prefix="seed", count=3):
    """Files copied into A; waits until the build is known to sync and both sides hold them."""
    since = time.monotonic()
    for path in make_files(world, prefix, count):
        copy_into(path, world.a.music)
    require_sync(world, since)
    checks.wait_converged(world.a, world.b, 120)


def finish(world, titles=TITLES):
    """Clean stops (exit status 0), sound databases, and nothing secret in any file written."""
    for device in world.devices.values():
        code = device.stop()
        assert code == 0, "%s ended with status %s" % (device.name, code)
        assert device.integrity() == "ok", device.name
    problems = checks.security_problems(world, titles)
    assert not problems, "\n".join(problems)


# --- cases ----------------------------------------------------------------------------------------------

def case_devices():
    """What works without the sync run: seeded devices restore their account and encryption session,
    a new file in the linked folder becomes a track with an outgoing operation, restarts and kills keep
    the account (the rotated token is stored), clean stops, sound databases, nothing secret written."""
    with World("devices") as world:
        a, b = world.a, world.b
        seeded = {name: d.secrets()["sync.refresh_token"] for name, d in world.devices.items()}
        a.start()
        b.start()
        wait_until(lambda: len(world.proxy.requests_since(0, "POST", r"^/v1/auth/refresh$")) >= 2, 60,
                   "both devices to restore their session")
        wait_until(lambda: len(world.proxy.requests_since(0, "GET", r"^/v1/crypto/context$")) >= 2, 60,
                   "both devices to load the encryption context")
        files = make_files(world, "local", 3)
        for path in files:
            copy_into(path, a.music)
        wait_until(lambda: sum(t["present"] for t in a.tracks()) == 3, 30, "A's three new tracks")
        if not world.syncs_of():
            upserts = [op for op, _ in a.outbox() if op == "track_upsert"]
            assert len(upserts) >= 3, "the linked folder's new tracks are in the outbox: %s" % a.outbox()
        for round_ in range(ROUNDS):
            before = a.secrets()["sync.refresh_token"]
            a.kill() if round_ % 2 else a.stop()
            a.start()
            wait_until(lambda: a.secrets()["sync.refresh_token"] not in (None, before), 60,
                       "A to rotate and store its refresh token after a restart")
        # The answer to A's refresh is lost on the way (the service rotated, A never stored): A comes
        # back with the previous token and stays signed in.
        a.stop()
        lost_since = time.monotonic()
        world.proxy.set_fault("cut", 20)
        a.start()
        wait_until(lambda: world.proxy.requests_since(lost_since, "POST", r"^/v1/auth/refresh$"), 30,
                   "A's refresh during the cut")
        time.sleep(1)
        held_before = a.secrets()["sync.refresh_token"]
        a.stop()
        world.proxy.clear_fault()
        a.start()
        wait_until(lambda: a.secrets()["sync.refresh_token"] not in (None, held_before), 60,
                   "A to stay signed in after a lost refresh answer")
        for name, device in world.devices.items():
            held = device.secrets()
            token = held["sync.refresh_token"]
            assert token and token != seeded[name], "%s is signed in with a rotated token" % name
            # A remembered password that failed to unlock would have been forgotten.
            assert held["e2ee.master_password"], "%s unlocked with the remembered password" % name
        finish(world)


def case_typical():
    """A file copied into A's folder becomes a present, byte-identical track under "tracks/" on B;
    playlists and deletions follow; a rename on A is not a second track on B."""
    world = started_world("typical")
    with world:
        a, b = world.a, world.b
        since = time.monotonic()
        for path in make_files(world, "typical", 3):
            copy_into(path, a.music)
        require_sync(world, since)
        # B writes each file at its relative path from A when that is a readable audio path, else under
        # "tracks/"; either way inside B's folder.
        wait_until(lambda: sum(1 for t in b.tracks() if t["present"] and os.path.isfile(os.path.join(b.music, t["path"])))
                   == 3, 120, "B's three present tracks")
        checks.wait_converged(a, b, 60)

        a.stop()
        a.edit("playlist", name="Evening")
        a.start()
        wait_until(lambda: [p["name"] for p in b.playlists()] == ["Evening"], 90, "the playlist on B")
        checks.wait_converged(a, b, 60)

        doomed = next(t for t in a.tracks() if t["path"].endswith(".mp3"))
        a.stop()
        a.edit("delete", file=doomed["path"])
        a.start()
        wait_until(lambda: doomed["uid"] not in {t["uid"] for t in b.tracks()}, 90, "the deletion on B")
        checks.wait_converged(a, b, 60)

        renamed = next(t for t in a.tracks() if t["path"].endswith(".flac"))
        os.rename(os.path.join(a.music, renamed["path"]), os.path.join(a.music, "renamed-" + renamed["path"]))
        time.sleep(TICK_BOUND)
        checks.wait_converged(a, b, 90)
        assert len(b.tracks()) == 2, "the rename made no second track on B: %s" % b.tracks()
        moved = next((t for t in b.tracks() if t["uid"] == renamed["uid"]), None)
        assert moved and moved["present"] and os.path.isfile(os.path.join(b.music, moved["path"])), \
            "B's file followed the rename: %s" % moved
        finish(world)


def case_live():
    """With the service's change feed, a file copied into A's folder plays on B within seconds (ticks are
    20 s apart: without the feed this takes up to two of them); a playlist made on A shows on B at once."""
    world = started_world("live")
    with world:
        a, b = world.a, world.b
        checks.wait_converged(a, b, 60)
        for run in range(3):
            path = world.make("live-%d.flac" % run, "Live %d" % run, 330 + 40 * run)
            landed = time.monotonic()
            copy_into(path, a.music)
            wait_until(lambda: any(t["present"] and t["path"] == os.path.basename(path) for t in b.tracks()),
                       30, "the file on B")
            took = time.monotonic() - landed
            log("live: file %d on B after %.1f s" % (run, took))
            assert took < 10, "the file took %.1f s to reach B" % took
            with open(os.path.join(b.music, os.path.basename(path)), "rb") as there, open(path, "rb") as made:
                assert there.read() == made.read(), "B's file is not A's"
        finish(world)


def case_device_kills():
    """kill -9 of A or B at random moments of a sync (outbox write, upload, download, applying events)."""
    world = started_world("kills")
    with world:
        a, b = world.a, world.b
        seeded_library(world)
        rng = random.Random(int(os.environ.get("CORVAN_E2E_SEED", "19")))
        for round_ in range(ROUNDS * 2):
            victim = a if round_ % 2 == 0 else b
            since = time.monotonic()
            for path in make_files(world, "kill%d" % round_, 3):
                copy_into(path, a.music)
            if victim is a:
                time.sleep(rng.uniform(0.2, 3.0))  # the scan and its outbox write
            else:
                wait_until(lambda: world.proxy.requests_since(since, "GET", r"^/v1/(blobs|vaults)/"), 90,
                           "B to start fetching")
                time.sleep(rng.uniform(0.0, 1.5))
            log("kill -9", victim.name)
            victim.kill()
            time.sleep(rng.uniform(0.0, 2.0))
            victim.start()
        checks.wait_converged(a, b, 180)
        finish(world)


def case_service_restart():
    """The service killed (or stopped) mid-sync and started again on the same port with its data."""
    world = started_world("service")
    with world:
        a, b = world.a, world.b
        seeded_library(world)
        for round_ in range(ROUNDS * 2):
            since = time.monotonic()
            for path in make_files(world, "svc%d" % round_, 3):
                copy_into(path, a.music)
            wait_until(lambda: world.syncs_of(since), 60, "a sync after the new files")
            time.sleep(random.uniform(0.0, 1.5))
            world.service.kill() if round_ % 2 == 0 else world.service.stop()
            time.sleep(3)
            world.service.start()
        checks.wait_converged(a, b, 180)
        finish(world)


def _network_fault(fault, seconds, delay=None):
    world = started_world(fault)
    with world:
        a, b = world.a, world.b
        seeded_library(world)
        for round_ in range(ROUNDS):
            for path in make_files(world, "%s%d" % (fault, round_), 3):
                copy_into(path, a.music)
            world.proxy.set_fault(fault, seconds, delay)
            time.sleep(seconds)
            checks.wait_converged(a, b, 180)
        finish(world)


def case_service_errors():
    """The service answers 500 to everything for a while: retries, then recovery."""
    _network_fault("error", 30)


def case_slow_answers():
    """Answers held back past the client's 20 s transfer timeout for a while."""
    _network_fault("slow", 50, delay=25)


def case_cut_connections():
    """Connections cut in the middle of an answer (API and blobs) for a while."""
    _network_fault("cut", 30)


def _service_db(world):
    return sqlite3.connect("file:%s?mode=ro" % os.path.join(world.service.data, "sync.db"), uri=True, timeout=10)


def case_blob_damage():
    """A blob altered, another removed on the service's disk before B fetches them: B reports the failed
    downloads and the service gets the content again from A, the device that has the files."""
    with World("blobs") as world:
        a, b = world.a, world.b
        a.start()
        since = time.monotonic()
        for path in make_files(world, "blob", 2):
            copy_into(path, a.music)
        require_sync(world, since)
        blobs = os.path.join(world.service.data, "blobs", world.vault_id)

        def ready():
            with _service_db(world) as db:
                return db.execute("SELECT count(*) FROM contents WHERE state = 'ready'").fetchone()[0] == 2

        wait_until(ready, 120, "both contents uploaded")
        damaged, removed = sorted(os.listdir(blobs))[:2]
        with open(os.path.join(blobs, damaged), "r+b") as f:
            f.seek(os.path.getsize(f.name) // 2)
            f.write(b"\xde\xad\xbe\xef")
        os.unlink(os.path.join(blobs, removed))
        b.start()
        checks.wait_converged(a, b, 240)
        finish(world)


def case_folder_unplugged():
    """B's folder disappears during a sync (an unplugged drive) and comes back: nothing is deleted on A."""
    world = started_world("unplugged")
    with world:
        a, b = world.a, world.b
        seeded_library(world)
        for round_ in range(ROUNDS):
            before = {t["uid"] for t in a.tracks()}
            for path in make_files(world, "unplug%d" % round_, 2):
                copy_into(path, a.music)
            aside = b.music + ".unplugged"
            os.rename(b.music, aside)
            time.sleep(TICK_BOUND)
            assert before <= {t["uid"] for t in a.tracks()}, "A lost tracks while B's folder was away"
            os.rename(aside, b.music)
            checks.wait_converged(a, b, 180)
        finish(world)


def case_quick_edits():
    """20 files landing one after another during a sync; then both devices renaming the same playlist
    while apart: both end with the same library."""
    world = started_world("edits")
    with world:
        a, b = world.a, world.b
        seeded_library(world)
        for path in make_files(world, "quick", 20):
            copy_into(path, a.music)
            time.sleep(0.15)
        checks.wait_converged(a, b, 240)
        a.stop()
        a.edit("playlist", name="Shared")
        a.start()
        checks.wait_converged(a, b, 120)
        a.stop()
        b.stop()
        a.edit("rename", playlist="Shared", name="Shared by A")
        b.edit("rename", playlist="Shared", name="Shared by B")
        a.start()
        b.start()
        checks.wait_converged(a, b, 120)
        finish(world)


def case_quota():
    """The account's daily sync requests run out: the devices are refused (429) and keep everything;
    with the limit lifted they finish the sync."""
    world = started_world("quota", ["--quota-sync-requests", "6"])
    with world:
        a, b = world.a, world.b
        since = time.monotonic()
        for path in make_files(world, "quota", 4):
            copy_into(path, a.music)
        require_sync(world, since)
        wait_until(lambda: any(s == 429 for _, s in world.proxy.statuses), 180, "the quota's refusal")
        local = {t["uid"] for t in a.tracks()}
        time.sleep(TICK_BOUND)
        assert local <= {t["uid"] for t in a.tracks()}, "A lost tracks while blocked"
        for device in (a, b):
            device.stop()
            assert device.integrity() == "ok"
        world.service.stop()
        world.service.extra = []
        world.service.start()
        a.start()
        b.start()
        checks.wait_converged(a, b, 240)
        finish(world)


def case_wrong_password():
    """B remembers a master password that is not the account's: its start finds that the account's sealed
    data does not open with it and forgets it, so B sends nothing (A's library stays as it is, B's own file
    does not reach A) and applies nothing; with the right password both converge."""
    wrong = "not the account's master password"
    with World("password") as world:
        a, b = world.a, world.b
        world.known_secrets.add(wrong)
        b.set_master_password(wrong)
        a.start()
        since = time.monotonic()
        for path in make_files(world, "pw", 2):
            copy_into(path, a.music)
        require_sync(world, since)
        wait_until(lambda: "Sync up to date" in a.log_since_start() and not a.outbox(), 120, "A's sync")
        own = make_files(world, "only-on-b", 1)[0]
        copy_into(own, b.music)
        a_before = {t["uid"] for t in a.tracks()}
        b.start()
        wait_until(lambda: "remembered master password is not the account's" in b.log_since_start(), TICK_BOUND,
                   "B's refusal")
        time.sleep(5)
        assert {t["uid"] for t in a.tracks()} == a_before, "B's wrong key reached A: %s" % a.tracks()
        assert not ({t["uid"] for t in b.tracks()} & a_before), "B applied what it cannot open: %s" % b.tracks()
        assert b.outbox(), "B's own change was dropped"
        b.stop()
        b.set_master_password(MASTER_PASSWORD)
        b.start()
        checks.wait_converged(a, b, 180)
        assert len(a.tracks()) == 3, "B's own file on A: %s" % a.tracks()
        finish(world)


def case_content_stored():
    """A library larger than the service's event pages: when A's sync says it is up to date, the service
    holds every content (nothing waits on A), and B, started only then, gets every file."""
    with World("stored", ["--max-events-per-page", "4"]) as world:
        a, b = world.a, world.b
        a.start()
        since = time.monotonic()
        for path in make_files(world, "stored", 14):
            copy_into(path, a.music)
        require_sync(world, since)

        def stored_when_up_to_date():
            # A sync that ended up to date, with no later one begun since (local changes start syncs of
            # their own while the files land).
            syncs = [line for line in a.log_since_start().splitlines()
                     if "Sync started:" in line or "Sync up to date" in line]
            if not syncs or "Sync up to date" not in syncs[-1] or a.outbox() or len(a.tracks()) < 14:
                return False
            with _service_db(world) as db:
                states = dict(db.execute("SELECT state, count(*) FROM contents GROUP BY state").fetchall())
            assert states == {"ready": 14}, "A was up to date with contents pending: %s" % states
            return True

        wait_until(stored_when_up_to_date, 120, "A's sync of the 14 files")
        b.start()
        checks.wait_converged(a, b, 180)
        assert len(b.tracks()) == 14
        finish(world)


def case_one_file_one_track():
    """Both folders already hold the same files (a copy on each computer): after both linked, each file is
    one track with one uid on both; a deletion on A removes it on B too, and nothing else."""
    with World("onefile") as world:
        a, b = world.a, world.b
        shared = make_files(world, "shared", 3)
        for path in shared:
            copy_into(path, a.music)
            copy_into(path, b.music)
        copy_into(make_files(world, "only-a", 1)[0], a.music)
        copy_into(make_files(world, "only-b", 1)[0], b.music)
        a.start()
        b.start()
        checks.wait_converged(a, b, 240)
        assert len(a.tracks()) == 5, "five files, five tracks: %s" % a.tracks()
        doomed = os.path.basename(shared[0])
        a.stop()
        a.edit("delete", file=doomed)
        a.start()
        wait_until(lambda: not os.path.exists(os.path.join(b.music, doomed)), 90, "the deletion on B")
        checks.wait_converged(a, b, 120)
        assert len(b.tracks()) == 4, "only the deleted file went: %s" % b.tracks()
        finish(world)


def case_two_instances():
    """The service for many users: two instances on PostgreSQL and the S3 test store behind haproxy, A
    reaching instance 1 and B instance 2. They converge; instance 1 is killed with SIGKILL during their
    sync and A carries on through instance 2: nothing lost, no event twice, ids without a gap, and every
    blob went through the object store (none through an instance)."""
    world = ClusterWorld("instances")
    with world:
        a, b = world.a, world.b
        a.start()
        b.start()
        seeded_library(world, "pair", 3)
        service = world.service
        vault_sync = "POST /v1/vaults/%s/sync " % world.vault_id

        def each_reached_its_own():
            seen = {n: service.instance_log(n).count(vault_sync) for n in (1, 2)}
            sent = {n: len(world.proxies[name].requests_since(0, "POST", r"^/v1/vaults/[^/]+/sync"))
                    for n, name in ((1, "A"), (2, "B"))}
            return seen == sent and min(seen.values()) > 0

        wait_until(each_reached_its_own, 20, "A's syncs on instance 1 and B's on instance 2")

        since = time.monotonic()
        for path in make_files(world, "failover", 3):
            copy_into(path, a.music)
        wait_until(lambda: world.proxies["A"].requests_since(since, "POST", r"^/v1/vaults/[^/]+/sync"), 60,
                   "A's sync of the new files")
        time.sleep(random.Random(7).uniform(0.0, 1.0))
        log("kill -9 instance 1")
        service.kill_instance(1)
        killed = time.monotonic()
        # One more file after the kill: whether or not A's sync was still going when its instance died,
        # A has something to send, and only instance 2 is left to take it.
        copy_into(make_files(world, "after-kill", 1)[0], a.music)
        checks.wait_converged(a, b, 180)
        assert world.proxies["A"].requests_since(killed, "POST", r"^/v1/vaults/[^/]+/sync"), "A synced after the kill"
        assert service.instance_log(2).count(vault_sync) > len(
            world.proxies["B"].requests_since(0, "POST", r"^/v1/vaults/[^/]+/sync")), "A went on through instance 2"
        assert len(a.tracks()) == 7, "nothing lost: %s" % a.tracks()

        ids = [int(row[0]) for row in service.query(
            "SELECT id FROM events WHERE vault_id = '%s' ORDER BY id" % world.vault_id)]
        assert ids == list(range(1, len(ids) + 1)), "event ids rise by one: %s" % ids
        doubled = service.query("SELECT type, count(*) FROM events WHERE vault_id = '%s' GROUP BY type, payload "
                                "HAVING count(*) > 1" % world.vault_id)
        assert not doubled, "no event twice: %s" % doubled
        objects = "/%s/%s/" % (service.env["S3_BUCKET"], world.vault_id)
        requests = service.store_requests()
        puts = [r for r in requests if r.startswith("PUT " + objects) and r.endswith(" 200")]
        gets = [r for r in requests if r.startswith("GET " + objects) and r.endswith(" 200")]
        assert len(puts) >= 7 and gets, "blobs went up to and down from the object store: %d PUT, %d GET" % (
            len(puts), len(gets))
        for n in (1, 2):
            assert "/v1/blobs/" not in service.instance_log(n), "no blob passed through instance %d" % n
        world.proxy.tokens.update(world.proxies["B"].tokens)
        finish(world)


def case_fault_proxy():
    """The fault proxy itself, in front of the real service: each fault for its period, then healthy."""
    import http.client
    import urllib.error
    import urllib.request
    from e2e import Service
    from fault_proxy import FaultProxy
    import shutil
    import tempfile

    root = tempfile.mkdtemp(prefix="corvan-e2e-proxy-")
    proxy = FaultProxy()
    service = Service(os.path.join(root, "service"), proxy.url)
    try:
        service.start()
        proxy.target_port = service.port

        def health(timeout=5):
            started = time.monotonic()
            try:
                with urllib.request.urlopen(proxy.url + "/v1/health", timeout=timeout) as answer:
                    return answer.status, answer.read(), time.monotonic() - started
            except urllib.error.HTTPError as error:
                return error.code, b"", time.monotonic() - started
            except (OSError, http.client.HTTPException) as error:
                return type(error).__name__, b"", time.monotonic() - started

        whole = health()
        assert whole[0] == 200 and whole[1], whole
        seen = service.log_tail(1000).count("GET /v1/health")
        proxy.set_fault("error", 2)
        assert health()[0] == 500
        assert service.log_tail(1000).count("GET /v1/health") == seen, "the service never saw the refused request"
        time.sleep(2.2)
        assert health()[0] == 200, "healthy again after the period"
        proxy.set_fault("slow", 3, delay=1.5)
        status, _, took = health()
        assert status == 200 and took >= 1.5, (status, took)
        proxy.set_fault("slow", 3, delay=10)
        assert health(timeout=2)[0] != 200, "an answer held past the client's timeout"
        proxy.clear_fault()
        proxy.set_fault("cut", 2)
        cut = health()
        assert cut[0] != 200 or cut[1] != whole[1], "a cut answer: %s" % (cut,)
        proxy.set_fault("down", 2)
        assert health()[0] != 200, "a closed connection"
        time.sleep(2.2)
        assert health()[0] == 200
        assert ("GET", "/v1/health") in [(e[1], e[2]) for e in proxy.exchanges]
    finally:
        service.stop()
        proxy.stop()
        shutil.rmtree(root, ignore_errors=True)


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


def _use_build(build):
    """Takes the executables from a build folder unless CTest named them."""
    for variable, relative in (("CORVAN_E2E_CORVAN", "src/shell/corvan-e2e"),
                               ("CORVAN_E2E_SERVICE", "src/service/corvan-sync-service"),
                               ("CORVAN_E2E_TOOL", "tests/e2e/corvan_e2e_tool")):
        os.environ.setdefault(variable, os.path.join(build, relative))
    Binaries.corvan = os.environ["CORVAN_E2E_CORVAN"]
    Binaries.service = os.environ["CORVAN_E2E_SERVICE"]
    Binaries.tool = os.environ["CORVAN_E2E_TOOL"]


def run_case(case):
    try:
        CASES[case]()
    except Exception:
        traceback.print_exc()
        return 1
    log("passed:", case)
    return 0


def main():
    import argparse

    parser = argparse.ArgumentParser(description="Two-device cases (run inside scripts/test-session).")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                        "build", "ci"))
    parser.add_argument("cases", nargs="+", choices=sorted(CASES) + ["all"])
    options = parser.parse_args()
    _use_build(os.path.abspath(options.build))
    for binary in (Binaries.corvan, Binaries.service, Binaries.tool):
        if not os.access(binary, os.X_OK):
            print("missing executable: %r" % binary, file=sys.stderr)
            return 2
    cases = sorted(CASES) if "all" in options.cases else options.cases
    results = {case: run_case(case) for case in cases}
    if len(results) > 1:
        for case, code in results.items():
            print("%-18s %s" % (case, "passed" if code == 0 else "FAILED"))
    return 1 if any(results.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
