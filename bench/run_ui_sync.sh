#!/usr/bin/env bash
# The Account & Sync screen opened while the first sync of a large storage runs: starts
# corvan-sync-service on loopback and runs `ui_bench sync-screen` inside a private session bus with a
# throwaway key store. Prints `name: value` lines.
#   bench/run_ui_sync.sh [build folder] [corpus folder] [rounds]     (default build/release, /tmp/lib10k, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
corpus=${2:-/tmp/lib10k}
rounds=${3:-5}
tools=${CORVAN_BENCH_TOOLS:-../shared/tools}
service=$build/src/service/corvan-sync-service
bench=$build/bench/ui_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_ui_sync.sh: build $build first" >&2; exit 1; }
if [ ! -d "$corpus" ]; then
  /usr/bin/python3 "$tools/make_library.py" "$corpus" -n 10000
fi
# A meta folder left by an earlier run would hold a link to a server storage of a service that is gone.
rm -rf "$corpus/.corvan"

. bench/servers.sh
start_sync_service service "$work/data"
scripts/test-session "$bench" sync-screen "http://127.0.0.1:$port" "$corpus" "$rounds" 2> "$work/bench.log" \
  || { tail -20 "$work/bench.log" >&2; exit 1; }
[ -z "${CORVAN_BENCH_LOG:-}" ] || cp "$work/bench.log" "$CORVAN_BENCH_LOG"
