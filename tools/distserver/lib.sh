# Sourced by shell scripts that need the distribution test server:
#   distserver_start DIR [more distserver.py options]   # starts it, waits until it is ready
#   distserver_port NAME                                # a listener's port (http, https, cdn, ...)
#   distserver_stop
# distserver_start exports KESTROVA_TESTNET (the state file), which the test binaries read.
DISTSERVER_PY="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/distserver.py"

distserver_start() {
  local dir=$1; shift
  mkdir -p "$dir"
  rm -f "$dir/state.json"
  python3 "$DISTSERVER_PY" --root "$dir/root" --cdn-port 0 --tls-dir "$dir/tls" --tinyproxy \
    --state "$dir/state.json" --parent-pid $$ "$@" >"$dir/server.log" 2>&1 &
  DISTSERVER_PID=$!
  local i
  for i in $(seq 1 300); do
    [ -e "$dir/state.json" ] && break
    kill -0 "$DISTSERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -e "$dir/state.json" ]; then
    echo "distserver did not start:" >&2
    cat "$dir/server.log" >&2
    return 1
  fi
  export KESTROVA_TESTNET="$dir/state.json"
}

distserver_port() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ports"][sys.argv[2]])' \
    "$KESTROVA_TESTNET" "$1"
}

distserver_stop() {
  if [ -n "${DISTSERVER_PID:-}" ]; then
    kill "$DISTSERVER_PID" 2>/dev/null || true
    wait "$DISTSERVER_PID" 2>/dev/null || true
    DISTSERVER_PID=
  fi
}
