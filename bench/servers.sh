# shellcheck shell=bash
# Sourced by the benchmark scripts that run servers on loopback. Gives $work, a temporary folder that is
# removed when the script ends, together with every path in $cleanup_paths; every server started here is
# ended then too.

work=$(mktemp -d)
server_pids=()
cleanup_paths=()
end_servers() {
  local p
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "${cleanup_paths[@]}"
}
trap end_servers EXIT

# start_server NAME COMMAND...: runs a server that prints "listening on 127.0.0.1:PORT" on standard output
# (kept in $work/NAME.out, its log in $work/NAME.log); sets $port and $pid, or ends the script when no port
# shows within 5 s.
start_server() {
  local name=$1
  shift
  "$@" > "$work/$name.out" 2> "$work/$name.log" &
  pid=$!
  server_pids+=("$pid")
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "${0##*/}: $name did not start" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# start_sync_service NAME DATA [OPTION...]: the sync service executable that the script put in $service, on a
# free loopback port, its data in the folder DATA, signing in with the fixed test code 123456.
start_sync_service() {
  local name=$1 data=$2
  shift 2
  start_server "$name" "${service:?}" --listen 127.0.0.1:0 --data "$data" --test-fixed-otp-code 123456 "$@"
}

# stop_server PID: ends one server and waits for it.
stop_server() {
  kill "$1"
  wait "$1" 2>/dev/null || true
}
