#!/usr/bin/env bash
# The first sync of a 10k-track library: up from one device into an empty server storage, then down to a
# second device with an empty folder. Starts corvan-sync-service on loopback and runs inside a private
# session bus with throwaway key stores. Prints `name: value` lines.
#   bench/run_sync.sh [build folder] [corpus folder]     (default build/release, /tmp/lib10k)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
corpus=${2:-/tmp/lib10k}
tools=${CORVAN_BENCH_TOOLS:-../shared/tools}
service=$build/src/service/corvan-sync-service
bench=$build/bench/sync_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_sync.sh: build $build first" >&2; exit 1; }
if [ ! -d "$corpus" ]; then
  /usr/bin/python3 "$tools/make_library.py" "$corpus" -n 10000
fi

# Every run starts as a library seen for the first time: a meta folder left by an earlier run would hold
# a link to a server storage of a service that is gone.
rm -rf "$corpus/.corvan"

. bench/servers.sh
start_sync_service service "$work/data"
# The program's diagnostic lines (one per pass) go to a file; the figures to standard output.
scripts/test-session "$bench" "http://127.0.0.1:$port" "$corpus" "$work/data" 2> "$work/bench.log" || { tail -20 "$work/bench.log" >&2; exit 1; }
[ -z "${CORVAN_BENCH_LOG:-}" ] || cp "$work/bench.log" "$CORVAN_BENCH_LOG"
