#!/usr/bin/env bash
# Cold start to first frame, median of 15 runs, for a first run (no storage) and a saved selection, then
# with a key store that never answers; and when the key store and the service were first reached,
# relative to the first frame (start-up must not wait on either).
#   bench/run_startup.sh [build folder]      (default build/release)
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/startup_bench"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

measure() {
  local label=$1 folder=$2 option=${3:-}
  for _ in $(seq 15); do
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bench" "$folder" $option 2>/dev/null > "$scratch/run.txt" || true
    cat "$scratch/run.txt" >> "$scratch/probes.txt"
    sed -n 's/first frame: \([0-9.]*\) ms.*/\1/p' "$scratch/run.txt"
  done | sort -n | awk -v label="$label" '{ v[NR] = $1 } END { printf "%-28s median %.1f ms (min %.1f, max %.1f)\n", label, v[int((NR + 1) / 2)], v[1], v[NR] }'
}

measure "first run:" "$scratch/empty"
mkdir -p "$scratch/music" "$scratch/saved/corvan"
printf '{"lastStoragePath": "%s", "storages": [{"id": "b", "path": "%s", "name": "music"}]}' \
  "$scratch/music" "$scratch/music" > "$scratch/saved/corvan/app_settings.json"
measure "saved selection:" "$scratch/saved"
measure "key store never answers:" "$scratch/saved" --hanging-key-store
echo "first reached after the first frame (all runs, the last 15 with a silent key store):"
for column in 1 2; do
  name=$([ $column = 1 ] && echo "key store" || echo "service")
  sed -n 's/key store first asked \([-+0-9.]*\) ms after the first frame, service first reached \([-+0-9.]*\) ms.*/\1 \2/p' \
    "$scratch/probes.txt" | cut -d' ' -f$column | tr -d '+' | sort -g |
    awk -v name="$name" '{ v[NR] = $1 } END { printf "  %-10s median %+.1f ms (min %+.1f, max %+.1f; %d runs)\n", name, v[int((NR + 1) / 2)], v[1], v[NR], NR }'
done
