# Shared by the demo and benchmark scripts (sourced): a publish-receiver on a free
# 127.0.0.1 port, stopped when the script exits.
#
#   start_receiver BUILD_DIR PORT_FILE [publish-receiver options...]
#     starts it in the background (standard output and error as the caller
#     redirects them), sets receiver_pid and, once it listens, receiver_port.
#   stop_receiver
#     ends it and waits for it (also installed as the EXIT trap).

receiver_pid=""
receiver_port=""

stop_receiver() {
  if [ -n "$receiver_pid" ] && kill -0 "$receiver_pid" 2>/dev/null; then
    kill -TERM "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
}

start_receiver() {
  local build=$1 port_file=$2
  shift 2
  rm -f "$port_file"
  "$build/tools/publish-receiver/publish-receiver" --port-file "$port_file" "$@" &
  receiver_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$port_file" ] && break
    sleep 0.1
  done
  receiver_port=$(cat "$port_file")
}
