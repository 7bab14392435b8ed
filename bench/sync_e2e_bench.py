#!/usr/bin/env python3
"""Sync between two real devices on loopback, measured from outside (tests/e2e's harness).

  sync_e2e_bench.py latency [--runs 20] [--feed on|off]
                                           a file landing in A's folder until it is playable on B, by parts:
                                           re-check (landing to A's track row), outbox (to its outgoing
                                           operation), A's sync (to A's next sync request), upload (A's
                                           blob PUT answered), B's wake-up (to B's blob GET), download (to
                                           B's present track); medians, the median total and the maximum.
                                           --feed off: the service without its change feed (ticks only)
  sync_e2e_bench.py first-sync [--tracks 10000]
                                           A's folder of N tiny real files (made once) synced to an empty B:
                                           time to A's library, to B holding every track present; peak
                                           memory of both players
  sync_e2e_bench.py idle [--minutes 10]    one signed-in player with a linked folder of 200 tracks, left
                                           alone after it settled: CPU as a share of one core, resident
                                           memory, sync requests made

Prints "name: value" lines. Needs a build with the executable's test controls (the ci preset), run by
bench/run_sync_e2e.sh. Every process runs on 127.0.0.1 and ends with the script.
"""

import argparse
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from e2e import World, copy_into, make_audio, wait_until  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def resident_kib(pid, key="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def present_uids(device):
    try:
        return {t["uid"] for t in device.tracks() if t["present"]}
    except Exception:
        return set()


def poll(predicate, timeout, what):
    """The monotonic time at which `predicate` first held, polled every 20 ms."""
    wait_until(predicate, timeout, what, interval=0.02)
    return time.monotonic()


def latency(runs, feed=True):
    with World("bench-latency", [] if feed else ["--changes-feed", "off"]) as world:
        a, b = world.a, world.b
        a.start()
        b.start()
        # The landing's phase against B's tick, one per run, spread evenly over the 20 s (each at a random
        # place within its share, in random order): 20 runs sample the whole range instead of clustering.
        shuffle = random.Random(runs)
        phases = [20.0 * (i + shuffle.random()) / runs for i in range(runs)]
        shuffle.shuffle(phases)
        parts = {k: [] for k in ("recheck", "outbox", "a_sync", "upload", "b_wakeup", "download", "total")}
        for run in range(runs):
            path = make_audio(os.path.join(world.files, "lat-%02d.flac" % run), "Latency %d" % run, 300 + 7 * run)
            before = {t["uid"] for t in a.tracks()}
            upserts = sum(1 for op, _ in a.outbox() if op == "track_upsert")
            # Random phases against both devices' 20 s ticks, so the runs sample every wait a user can meet:
            # B starts anew (its tick starts with it) and the file lands a random while later (A's tick).
            b.stop()
            b.start()
            time.sleep(phases[run])
            landed = time.monotonic()
            copy_into(path, a.music)
            scanned = poll(lambda: {t["uid"] for t in a.tracks()} - before, 60, "A's track")
            uid = next(iter({t["uid"] for t in a.tracks()} - before))
            queued = poll(lambda: sum(1 for op, _ in a.outbox() if op == "track_upsert") > upserts
                          or world.syncs_of(scanned), 60, "A's outgoing operation")
            synced = wait_until(lambda: world.syncs_of(queued), 60, "A's sync request")[0][0]
            upload = wait_until(lambda: [e for e in world.proxy.exchanges
                                         if e[0] >= synced and e[1] == "PUT" and e[2].startswith("/v1/blobs/")],
                                120, "the upload")[0]
            present = poll(lambda: uid in present_uids(b), 180, "the track on B")
            fetched = [e for e in world.proxy.exchanges
                       if e[0] >= upload[3] and e[1] == "GET" and e[2].startswith("/v1/blobs/")]
            download_start = fetched[0][0] if fetched else upload[3]
            for name, value in (("recheck", scanned - landed), ("outbox", queued - scanned),
                                ("a_sync", synced - queued), ("upload", upload[3] - upload[0]),
                                ("b_wakeup", download_start - upload[3]),
                                ("download", present - download_start), ("total", present - landed)):
                parts[name].append(value)
            print("run %d: total %.2f s" % (run + 1, present - landed), file=sys.stderr, flush=True)
        for name, values in parts.items():
            print("latency_%s_median_s: %.3f" % (name, statistics.median(values)))
        print("latency_total_max_s: %.3f" % max(parts["total"]))
        print("latency_runs: %d" % runs)


def _library(folder, count):
    """`count` tiny real WAV files with distinct content, made once and reused."""
    os.makedirs(folder, exist_ok=True)
    for i in range(len(os.listdir(folder)), count):
        make_audio(os.path.join(folder, "t%05d.wav" % i), "Track %05d" % i, 200 + (i % 997), seconds=0.05)
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))[:count]


def first_sync(tracks, corpus):
    files = _library(corpus, tracks)
    with World("bench-first") as world:
        a, b = world.a, world.b
        for path in files:
            os.link(path, os.path.join(a.music, os.path.basename(path)))
        started = time.monotonic()
        a.start()
        b.start()
        peak = {"A": 0, "B": 0}

        def sample_and_check(goal):
            for device in (a, b):
                peak[device.name] = max(peak[device.name], resident_kib(device.process.pid, "VmHWM"))
            return goal()

        poll(lambda: sample_and_check(lambda: len(present_uids(a)) >= tracks), 1800, "A's library")
        print("first_sync_a_library_s: %.1f" % (time.monotonic() - started))
        poll(lambda: sample_and_check(lambda: len(present_uids(b)) >= tracks), 7200, "B holding every track")
        print("first_sync_total_s: %.1f" % (time.monotonic() - started))
        print("first_sync_tracks: %d" % tracks)
        for name, kib in peak.items():
            print("first_sync_peak_rss_%s_mib: %.1f" % (name.lower(), kib / 1024))
        print("first_sync_requests: %d" % len(world.syncs_of()))


def idle(minutes):
    with World("bench-idle") as world:
        a = world.a
        for i in range(200):
            make_audio(os.path.join(a.music, "idle-%03d.wav" % i), "Idle %d" % i, 250 + i, seconds=0.05)
        a.start()
        wait_until(lambda: len(present_uids(a)) == 200, 120, "A's library")
        time.sleep(60)  # settle: first sync, uploads, the first ticks
        pid = a.process.pid
        since = time.monotonic()
        cpu0 = cpu_seconds(pid)
        rss = []
        end = since + minutes * 60
        while time.monotonic() < end:
            rss.append(resident_kib(pid))
            time.sleep(5)
        elapsed = time.monotonic() - since
        used = cpu_seconds(pid) - cpu0
        print("idle_minutes: %.1f" % (elapsed / 60))
        print("idle_cpu_share_of_one_core_percent: %.3f" % (100 * used / elapsed))
        print("idle_cpu_seconds: %.2f" % used)
        print("idle_rss_mib_mean: %.1f" % (statistics.mean(rss) / 1024))
        print("idle_rss_mib_max: %.1f" % (max(rss) / 1024))
        print("idle_sync_requests: %d" % len(world.syncs_of(since)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("latency", "first-sync", "idle"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--feed", choices=("on", "off"), default="on",
                        help="the service's change feed (off: the players follow their 20 s ticks)")
    parser.add_argument("--tracks", type=int, default=10000)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--corpus", default="/tmp/corvan-bench-sync-corpus")
    options = parser.parse_args()
    if options.what == "latency":
        latency(options.runs, options.feed == "on")
    elif options.what == "first-sync":
        first_sync(options.tracks, options.corpus)
    else:
        idle(options.minutes)


if __name__ == "__main__":
    main()
