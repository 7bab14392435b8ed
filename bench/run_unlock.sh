#!/usr/bin/env bash
# Unlocking the encryption session ("Set password"): the time from the unlock call to the unlocked state
# and the event loop's longest stall meanwhile, next to one plain libargon2 hash of the same cost. Starts
# corvan-sync-service on loopback and runs inside a private session bus with a throwaway key store.
#   bench/run_unlock.sh [build folder] [runs]      (default build/release, 7 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-7}
service=$build/src/service/corvan-sync-service
bench=$build/bench/unlock_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_unlock.sh: build $build first" >&2; exit 1; }

. bench/servers.sh
start_sync_service service "$work/data"
scripts/test-session "$bench" "http://127.0.0.1:$port" "$runs"
