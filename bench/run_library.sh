#!/usr/bin/env bash
# Library benchmarks against their baselines, in one run. Prints `name: value` lines.
#   bench/run_library.sh [build folder] [corpus folder] [play corpus folder]
# The corpus (50k tagged files, ~1.2 GB) is made once with the shared generator; the baselines are the
# shared minimal walk (walk_fp) and mpd building its database of the same tree. Clicking play is measured
# in a storage of 100k files (~2.4 GB, made once the same way).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
corpus=${2:-/tmp/lib50k}
play_corpus=${3:-/tmp/lib100k}
tools=${CORVAN_BENCH_TOOLS:-../shared/tools}
scratch=$(mktemp -d)
mpd_pid=
trap '[ -z "$mpd_pid" ] || kill "$mpd_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

if [ ! -d "$corpus" ]; then
  /usr/bin/python3 "$tools/make_library.py" "$corpus" -n 50000 --hidden-dir .corvan
fi
g++ -O2 -std=c++17 -w "$tools/walk_fp.cpp" -o "$scratch/walk_fp" -lcrypto

# Both sides are measured with the tree in the page cache: read it once before anything is timed.
find "$corpus" -type f -print0 | xargs -0 cat > /dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }

# Floor: the minimal walk + stat + sort + SHA-1, as a whole process, 15 runs (after one warm-up).
"$scratch/walk_fp" "$corpus" >/dev/null
walk_ms=$(for _ in $(seq 15); do
  start=$(date +%s%N); "$scratch/walk_fp" "$corpus" >/dev/null; end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000" | bc
done | median)
echo "walk_fp_median_ms: $walk_ms"

first_scan=$("$build/bench/library_bench" first-scan "$corpus")
echo "$first_scan"
first_scan_s=$(echo "$first_scan" | sed -n 's/^first_scan_s: //p')
recheck=$("$build/bench/library_bench" recheck "$corpus" 15)
echo "$recheck"
recheck_ms=$(echo "$recheck" | sed -n 's/^recheck_median_ms: //p')
echo "recheck_to_walk_fp_ratio: $(echo "scale=2; $recheck_ms / $walk_ms" | bc)"

# mpd building its database of the same tree.
if ! command -v mpd >/dev/null || ! command -v mpc >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends mpd mpc >/dev/null
fi
cat > "$scratch/mpd.conf" <<CONF
music_directory "$corpus"
db_file "$scratch/mpd.db"
state_file "$scratch/mpd.state"
pid_file "$scratch/mpd.pid"
log_file "$scratch/mpd.log"
bind_to_address "$scratch/mpd.socket"
audio_output {
  type "null"
  name "null"
}
CONF
start=$(date +%s%N)
mpd --no-daemon "$scratch/mpd.conf" &
mpd_pid=$!
for _ in $(seq 100); do [ -S "$scratch/mpd.socket" ] && break; sleep 0.1; done
# Without a database file mpd builds one at start; wait until that update has finished.
export MPD_HOST="$scratch/mpd.socket"
until mpc status >/dev/null 2>&1; do sleep 0.05; done
if ! mpc status | grep -q 'Updating DB' && [ "$(mpc stats | sed -n 's/^Songs: *//p')" = "0" ]; then
  mpc -q update
fi
while mpc status | grep -q 'Updating DB' || [ "$(mpc stats | sed -n 's/^Songs: *//p')" = "0" ]; do sleep 0.05; done
end=$(date +%s%N)
mpd_s=$(echo "scale=2; ($end - $start) / 1000000000" | bc)
echo "mpd_database_build_s: $mpd_s"
echo "first_scan_to_mpd_ratio: $(echo "scale=3; $first_scan_s / $mpd_s" | bc)"
echo "mpd_songs: $(mpc stats | sed -n 's/^Songs: *//p')"
kill "$mpd_pid" 2>/dev/null || true
wait "$mpd_pid" 2>/dev/null || true
mpd_pid=

"$build/bench/library_bench" open 100000

if [ ! -d "$play_corpus" ]; then
  /usr/bin/python3 "$tools/make_library.py" "$play_corpus" -n 100000 --hidden-dir .corvan
fi
"$build/bench/library_bench" play "$play_corpus" 20
