#!/usr/bin/env bash
# corvan-sync-service under load, on loopback, in one run. Prints "name: value" lines:
#  - sync exchanges: 20 clients, each sending 500-operation exchanges back to back for 10 s (requests per
#    second, p50/p99 latency);
#  - blob transfer: curl moving one file up to and down from the service's pre-signed URLs, next to curl
#    moving the same file to and from a trivial loopback file server (bench/blob_file_server.py); ratios are
#    ours / theirs (budget >= 0.7); the service also syncs every blob to disk before it answers;
#  - memory: the service's peak resident memory idle and while 20 clients upload, then download, 100 MiB
#    each at once (it must stay flat: blobs are streamed, never held whole).
#   bench/run_service.sh [build folder] [--seconds S] [--file-mib N]      (default build/release, 10 s, 256)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
seconds=10
file_mib=256
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2;;
    --file-mib) file_mib=$2; shift 2;;
    *) echo "run_service.sh: unknown option $1" >&2; exit 2;;
  esac
done
service=$build/src/service/corvan-sync-service
bench=$build/bench/service_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_service.sh: build $build first (cmake --build --preset release)" >&2; exit 1; }

. bench/servers.sh
start_service() {
  start_sync_service "$1" "$work/data-$1" --republish-tasks-per-sync 50 --republish-bytes-per-sync 4G
}
peak_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
mib_per_s() { awk -v bytes="$1" -v t="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# The best of three curl runs, in seconds.
best_of_three() {
  local best=""
  for _ in 1 2 3; do
    local t
    t=$(curl -sS -f -H 'Expect:' -w '%{time_total}' -o /dev/null "$@")
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}

echo "== sync exchanges"
start_service sync
cpu_before=$(cpu_seconds "$pid")
"$bench" sync "$port" --clients 20 --seconds "$seconds" --ops 500 | tee "$work/sync.out"
requests=$(awk -F': ' '/^sync requests:/ { print $2 }' "$work/sync.out")
echo "service CPU ms per sync request: $(awk -v a="$cpu_before" -v b="$(cpu_seconds "$pid")" -v n="$requests" \
  'BEGIN { printf "%.1f", (b - a) * 1000 / n }')"
echo "service peak RSS during sync MiB: $(peak_mib "$pid")"
stop_server "$pid"

echo "== blob transfer of $file_mib MiB"
file=$work/blob.bin
head -c "$((file_mib * 1048576))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")
mkdir "$work/plain"
start_server plain python3 bench/blob_file_server.py "$work/plain"
plain_up=$(best_of_three -T "$file" "http://127.0.0.1:$port/blob")
plain_down=$(best_of_three "http://127.0.0.1:$port/blob")
stop_server "$pid"

# transfer NAME DATA: curl up to and down from a service whose data folder is DATA.
transfer() {
  start_sync_service "$1" "$2"
  "$bench" prepare "$port" "$bytes" > "$work/$1.prepared"
  local upload_url token vault download_url
  upload_url=$(awk '$1 == "upload_url" { print $2 }' "$work/$1.prepared")
  token=$(awk '$1 == "token" { print $2 }' "$work/$1.prepared")
  vault=$(awk '$1 == "vault" { print $2 }' "$work/$1.prepared")
  ours_up=$(best_of_three -T "$file" -H 'Content-Type: application/octet-stream' "$upload_url")
  download_url=$(curl -sS -f -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/v1/vaults/$vault/tracks/transfer-track/download-url" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["download_url"])')
  ours_down=$(best_of_three "$download_url")
  cmp <(curl -sS "$download_url") "$file" || { echo "run_service.sh: the download differs from the upload" >&2; exit 1; }
  stop_server "$pid"
}

transfer transfer "$work/data-transfer"
echo "curl upload to a plain file server MiB/s: $(mib_per_s "$bytes" "$plain_up")"
echo "curl upload to the service MiB/s: $(mib_per_s "$bytes" "$ours_up")"
echo "upload ratio (budget >= 0.7): $(ratio "$plain_up" "$ours_up")"
echo "curl download from a plain file server MiB/s: $(mib_per_s "$bytes" "$plain_down")"
echo "curl download from the service MiB/s: $(mib_per_s "$bytes" "$ours_down")"
echo "download ratio (budget >= 0.7): $(ratio "$plain_down" "$ours_down")"
# The service syncs every blob to disk before it answers; the file server does not. With the data folder in
# memory the same run shows what the network path alone costs.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  memory_data=$(mktemp -d -p /dev/shm)
  cleanup_paths+=("$memory_data")
  transfer memory "$memory_data/data"
  rm -rf "$memory_data"
  echo "curl upload to the service, data folder in memory MiB/s: $(mib_per_s "$bytes" "$ours_up")"
  echo "upload ratio, data folder in memory: $(ratio "$plain_up" "$ours_up")"
  echo "download ratio, data folder in memory: $(ratio "$plain_down" "$ours_down")"
fi

echo "== memory while 20 clients move 100 MiB each"
start_service memory
echo "service peak RSS idle MiB: $(peak_mib "$pid")"
"$bench" uploads "$port" --clients 20 --mib 100
echo "service peak RSS during 20 parallel 100 MiB uploads and downloads MiB: $(peak_mib "$pid")"
stop_server "$pid"
