#!/usr/bin/env bash
# Audio content between two devices through corvan-sync-service on loopback (bench/content_bench.cpp):
# the upload half (content ids, sealing, uploads of device A) and the download half (downloads, opening,
# writing on device B), each next to curl moving the same number of bytes up to and down from the same
# service's pre-signed blob routes in the same run. Ratios are ours / curl's (budget >= 0.5, including
# encryption); memory is the peak above the process's level before each half (flat: streamed).
#   bench/run_content.sh [build folder] [--mib N] [--files N]      (default build/release, 1024 MiB, 8 files)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
mib=1024
files=8
while [ $# -gt 0 ]; do
  case "$1" in
    --mib) mib=$2; shift 2;;
    --files) files=$2; shift 2;;
    *) echo "run_content.sh: unknown option $1" >&2; exit 2;;
  esac
done
service=$build/src/service/corvan-sync-service
bench=$build/bench/content_bench
prepare=$build/bench/service_bench
[ -x "$service" ] && [ -x "$bench" ] && [ -x "$prepare" ] ||
  { echo "run_content.sh: build $build first (cmake --build --preset release)" >&2; exit 1; }

. bench/servers.sh
start_sync_service service "$work/data"

scripts/test-session "$bench" "http://127.0.0.1:$port" "$mib" "$files" 2> "${CORVAN_BENCH_LOG:-/dev/stderr}" | tee "$work/ours"

# curl: one file of the same size (sealed blobs are a few dozen bytes longer), up and down.
file=$work/curl.bin
head -c "$((mib * 1048576))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")
"$prepare" prepare "$port" "$bytes" > "$work/prepared"
upload_url=$(awk '$1 == "upload_url" { print $2 }' "$work/prepared")
token=$(awk '$1 == "token" { print $2 }' "$work/prepared")
vault=$(awk '$1 == "vault" { print $2 }' "$work/prepared")
up=$(curl -sS -f -H 'Expect:' -H 'Content-Type: application/octet-stream' -w '%{time_total}' -o /dev/null \
  -T "$file" "$upload_url")
download_url=$(curl -sS -f -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/v1/vaults/$vault/tracks/transfer-track/download-url" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["download_url"])')
down=$(curl -sS -f -w '%{time_total}' -o "$work/curl.down" "$download_url")
rm -f "$work/curl.down"

curl_up=$(awk -v b="$bytes" -v t="$up" 'BEGIN { printf "%.1f", b / 1048576 / t }')
curl_down=$(awk -v b="$bytes" -v t="$down" 'BEGIN { printf "%.1f", b / 1048576 / t }')
ours_up=$(awk -F': ' '/^upload MiB\/s:/ { print $2 }' "$work/ours")
ours_down=$(awk -F': ' '/^download MiB\/s:/ { print $2 }' "$work/ours")
echo "curl upload to the service MiB/s: $curl_up"
echo "curl download from the service MiB/s: $curl_down"
echo "upload ratio (budget >= 0.5): $(awk -v a="$ours_up" -v b="$curl_up" 'BEGIN { printf "%.2f", a / b }')"
echo "download ratio (budget >= 0.5): $(awk -v a="$ours_down" -v b="$curl_down" 'BEGIN { printf "%.2f", a / b }')"
