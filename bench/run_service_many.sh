#!/usr/bin/env bash
# corvan-sync-service for many users, on loopback, side by side in one run. Prints "name: value" lines:
#  - sync exchanges (the load of run_service.sh: 20 clients, each sending 500-operation exchanges back to
#    back for --seconds): SQLite (the default), one instance on PostgreSQL, and two instances on the same
#    PostgreSQL behind haproxy (round robin); requests per second, p50/p99 latency, peak memory of each
#    instance; the two-instance figure over the one-instance figure;
#  - the same three with everything (database, store, instances, haproxy, clients) on two cores
#    (taskset), the size of the machine the budget is set for;
#  - blob transfers through the S3-compatible test store: curl with the service's pre-signed URLs next to
#    curl signing its own requests (--aws-sigv4) to the same store, up and down, and the upload together
#    with the service's check of it (the report that reads the object back).
#   bench/run_service_many.sh [build folder] [--seconds S] [--file-mib N]   (default build/release, 10 s, 256)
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
    *) echo "run_service_many.sh: unknown option $1" >&2; exit 2;;
  esac
done
service=$(cd "$(dirname "$build/src/service/corvan-sync-service")" && pwd)/corvan-sync-service
bench=$build/bench/service_bench
[ -x "$service" ] && [ -x "$bench" ] || { echo "run_service_many.sh: build $build first (cmake --build --preset release)" >&2; exit 1; }

. bench/servers.sh
chmod 711 "$work"
peak_mib() { awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
mib_per_s() { awk -v bytes="$1" -v t="$2" 'BEGIN { printf "%.0f", bytes / 1048576 / t }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
value_of() { awk -F': ' -v name="$1" '$1 == name { print $2 }' "$2"; }
clusters=()
end_clusters() {
  local c
  for c in "${clusters[@]}"; do scripts/sync-cluster stop "$c" >/dev/null 2>&1 || true; done
  end_servers
}
trap end_clusters EXIT

# run_load NAME PORT PIDS...: the sync load against PORT; memory of each instance.
run_load() {
  local name=$1 port=$2
  shift 2
  "${pin[@]}" "$bench" sync "$port" --clients 20 --seconds "$seconds" --ops 500 > "$work/$name.out"
  echo "$name sync requests per second: $(value_of "sync requests per second" "$work/$name.out")"
  echo "$name sync latency p50 ms: $(value_of "sync latency p50 ms" "$work/$name.out")"
  echo "$name sync latency p99 ms: $(value_of "sync latency p99 ms" "$work/$name.out")"
  local p i=1
  for p in "$@"; do
    echo "$name peak RSS of instance $i MiB: $(peak_mib "$p")"
    i=$((i + 1))
  done
}

# A cluster in $work/NAME: one or two instances on PostgreSQL and the test store, haproxy in front.
start_cluster() {
  local name=$1
  clusters+=("$work/$name")
  CORVAN_SYNC_SERVICE=$service "${pin[@]}" scripts/sync-cluster start "$work/$name" --test-fixed-otp-code 123456 \
    --code-requests-per-source 100000 --codes-per-hour 100000 > /dev/null
  . "$work/$name/cluster.env"
}

loads() {
  local label=$1
  echo "== sync exchanges$label"
  start_sync_service "sqlite$label" "$work/data-sqlite$label"
  local sqlite_pid=$pid
  run_load "SQLite$label" "$port" "$sqlite_pid"
  stop_server "$sqlite_pid"

  start_cluster "cluster$label"
  # One instance: the load straight at instance 1 (instance 2 idles).
  run_load "PostgreSQL 1 instance$label" "${INSTANCE_1_URL##*:}" "$INSTANCE_1_PID"
  local one
  one=$(value_of "sync requests per second" "$work/PostgreSQL 1 instance$label.out")
  scripts/sync-cluster stop "$work/cluster$label" > /dev/null
  start_cluster "cluster2$label"
  run_load "PostgreSQL 2 instances$label" "${BALANCED_URL##*:}" "$INSTANCE_1_PID" "$INSTANCE_2_PID"
  local two
  two=$(value_of "sync requests per second" "$work/PostgreSQL 2 instances$label.out")
  echo "PostgreSQL 2 instances / 1 instance$label (goal >= 1.6): $(ratio "$two" "$one")"
  scripts/sync-cluster stop "$work/cluster2$label" > /dev/null
}

pin=()
loads ""
if command -v taskset >/dev/null && [ "$(nproc)" -gt 2 ]; then
  pin=(taskset -c 0,1)
  loads " (2 cores)"
  pin=()
fi

echo "== blob transfer of $file_mib MiB through the object store"
start_cluster transfer
file=$work/blob.bin
head -c "$((file_mib * 1048576))" /dev/urandom > "$file"
bytes=$(stat -c %s "$file")
store_dir=$work/transfer/store
key=$(cat "$store_dir/access-key-id")
secret=$(cat "$store_dir/secret-access-key")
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
theirs_up=$(best_of_three --aws-sigv4 "aws:amz:us-east-1:s3" --user "$key:$secret" -T "$file" "$S3_ENDPOINT/$S3_BUCKET/curl/blob.bin")
theirs_down=$(best_of_three --aws-sigv4 "aws:amz:us-east-1:s3" --user "$key:$secret" "$S3_ENDPOINT/$S3_BUCKET/curl/blob.bin")
port=${BALANCED_URL##*:}
"$bench" prepare "$port" "$bytes" > "$work/prepared"
upload_url=$(awk '$1 == "upload_url" { print $2 }' "$work/prepared")
token=$(awk '$1 == "token" { print $2 }' "$work/prepared")
vault=$(awk '$1 == "vault" { print $2 }' "$work/prepared")
content=$(awk '$1 == "content" { print $2 }' "$work/prepared")
ours_up=$(best_of_three -T "$file" -H 'Content-Type: application/octet-stream' "$upload_url")
# The report that makes it ready: the service reads the object back (size, SHA-256) before it offers it.
report=$(curl -sS -f -w '\n%{time_total}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"uploaded\": [{\"content_sha256\": \"$content\"}]}" "$BALANCED_URL/v1/vaults/$vault/sync")
check_seconds=$(tail -1 <<<"$report")
grep -q "$content" <<<"$(head -1 <<<"$report")" || { echo "run_service_many.sh: the upload was not confirmed" >&2; exit 1; }
download_url=$(curl -sS -f -H "Authorization: Bearer $token" \
  "$BALANCED_URL/v1/vaults/$vault/tracks/transfer-track/download-url" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["download_url"])')
ours_down=$(best_of_three "$download_url")
cmp <(curl -sS "$download_url") "$file" || { echo "run_service_many.sh: the download differs from the upload" >&2; exit 1; }
echo "curl upload signing its own request MiB/s: $(mib_per_s "$bytes" "$theirs_up")"
echo "curl upload with the service's pre-signed URL MiB/s: $(mib_per_s "$bytes" "$ours_up")"
echo "upload ratio (budget >= 0.8): $(ratio "$theirs_up" "$ours_up")"
echo "the service's check of the upload (read back) s: $check_seconds"
echo "upload and check together, ratio to curl's upload: $(awk -v a="$theirs_up" -v b="$ours_up" -v c="$check_seconds" 'BEGIN { printf "%.2f", a / (b + c) }')"
echo "curl download signing its own request MiB/s: $(mib_per_s "$bytes" "$theirs_down")"
echo "curl download with the service's pre-signed URL MiB/s: $(mib_per_s "$bytes" "$ours_down")"
echo "download ratio (budget >= 0.8): $(ratio "$theirs_down" "$ours_down")"
