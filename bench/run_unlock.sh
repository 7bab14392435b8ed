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

work=$(mktemp -d)
"$service" --listen 127.0.0.1:0 --data "$work/data" --test-fixed-otp-code 123456 > "$work/out" 2> "$work/log" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "run_unlock.sh: the service did not start" >&2; cat "$work/log" >&2; exit 1; }
scripts/test-session "$bench" "http://127.0.0.1:$port" "$runs"
