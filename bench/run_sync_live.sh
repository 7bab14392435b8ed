#!/usr/bin/env bash
# A playlist edit on one device until the other shows it, with the product's own timers, against
# corvan-sync-service on loopback (inside a private session bus with throwaway key stores):
#   bench/run_sync_live.sh [on|off] [runs] [build folder]   (the service's change feed; default on, 20, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
feed=${1:-on}
runs=${2:-20}
build=${3:-build/release}
service=$build/src/service/corvan-sync-service
bench=$build/bench/sync_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_sync_live.sh: build $build first" >&2; exit 1; }
. bench/servers.sh
start_sync_service service "$work/data" --changes-feed "$feed"
scripts/test-session "$bench" live "http://127.0.0.1:$port" "$runs" 2> "$work/bench.log" || { tail -20 "$work/bench.log" >&2; exit 1; }
