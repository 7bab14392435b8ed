#!/usr/bin/env bash
# Sync between two real players and the sync service on loopback (bench/sync_e2e_bench.py):
#   bench/run_sync_e2e.sh latency [--runs 20]        a file in A's folder until playable on B, by parts
#   bench/run_sync_e2e.sh first-sync [--tracks N]    first full sync of an N-track library (default 10000)
#   bench/run_sync_e2e.sh idle [--minutes 10]        CPU and memory of an idle signed-in player
# Needs the ci build (the only preset with the executable's test controls):
#   cmake --preset ci && cmake --build --preset ci -t corvan-e2e corvan-sync-service corvan_e2e_tool
# BUILD=<folder> picks another build with CORVAN_E2E_HOOKS=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${BUILD:-build/ci}")
export CORVAN_E2E_CORVAN=$build/src/shell/corvan-e2e
export CORVAN_E2E_SERVICE=$build/src/service/corvan-sync-service
export CORVAN_E2E_TOOL=$build/tests/e2e/corvan_e2e_tool
for binary in "$CORVAN_E2E_CORVAN" "$CORVAN_E2E_SERVICE" "$CORVAN_E2E_TOOL"; do
  [ -x "$binary" ] || { echo "run_sync_e2e.sh: $binary missing; build the ci preset first" >&2; exit 1; }
done
grep -q "E2E hooks:" "$CORVAN_E2E_CORVAN" ||
  { echo "run_sync_e2e.sh: $CORVAN_E2E_CORVAN was built without CORVAN_E2E_HOOKS" >&2; exit 1; }
exec timeout 14400 python3 bench/sync_e2e_bench.py "$@"
