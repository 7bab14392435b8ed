#!/usr/bin/env bash
# corvan-sync-service against slow and hostile clients, on loopback, in one run. Prints "name: value" lines:
#  - held: 10,000 connections held open (half idle, half trickling a header byte every 2 s, each opened again
#    at once when the service closes it), spread over source addresses of 127.0.0.0/8 under the cap per
#    address, while /v1/info is asked every 20 ms and sync exchanges of 500 operations go back to back:
#    latency percentiles (budgets: p99 <= 50 ms and <= 300 ms) and the service's peak memory (<= 256 MB);
#  - memory: hostile requests one at a time (bodies and heads far over their limits, bodies of millions of
#    tiny values, payloads at their caps and the answers that page through them): how far each raises the
#    service's peak resident memory, next to its body limit + 16 MiB.
# The service runs with its defaults (only the fixed test code is added). 10,000 connections need as many
# descriptors on both sides: the service raises its soft RLIMIT_NOFILE to the hard limit by itself, this
# script does the same for the client (ulimit -n "$(ulimit -Hn)"); a hard limit below ~10,300 needs raising
# first (limits.conf, LimitNOFILE= of a unit, or ulimit -Hn as root).
#   bench/run_service_load.sh [build folder] [--connections N] [--seconds S]   (default build/release, 10000, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
connections=10000
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --connections) connections=$2; shift 2;;
    --seconds) seconds=$2; shift 2;;
    *) echo "run_service_load.sh: unknown option $1" >&2; exit 2;;
  esac
done
service=$build/src/service/corvan-sync-service
bench=$build/bench/service_load_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_service_load.sh: build $build first (cmake --build --preset release)" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)"
echo "descriptor limit (soft = hard): $(ulimit -n)"
. bench/servers.sh

echo "== $connections idle and trickling connections"
start_sync_service held "$work/data-held"
timeout $((seconds + 120)) "$bench" held "$port" --pid "$pid" --connections "$connections" --seconds "$seconds"
grep -E "Refused connections|descriptor limit" "$work/held.log" | sed 's/^[^ ]* /service log: /' || true
stop_server "$pid"

echo "== hostile requests, one at a time"
start_sync_service memory "$work/data-memory"
echo "service RSS idle MiB: $(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")"
timeout 300 "$bench" memory "$port" --pid "$pid"
stop_server "$pid"
