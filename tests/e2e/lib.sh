# Shared pieces of the end-to-end scenarios, sourced after wine_env.sh and wine_start.
# Each scenario counts its checks with pass/fail; run_all.sh adds them up.
B=${KESTROVA_WIN_BUILD:-$ROOT/build/win64}
KESTROVA_EXE=$B/bootstrapper/kestrova.exe
ENVRUN=$B/tests/envrun.exe

pass() { E2E_PASSED=$((E2E_PASSED + 1)); echo "  ok: $*"; }
fail() { E2E_FAILED=$((E2E_FAILED + 1)); echo "  FAIL: $*"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
check_eq() { if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: expected [$3], got [$2]"; fi; }
check_contains() { if grep -qF -- "$3" "$2"; then pass "$1"; else fail "$1: [$3] not in $2:"; sed 's/^/    | /' "$2" | head -20; fi; }

# Closes every error box ("Ошибка …") while process $1 runs; the titles go to file $2.
close_boxes_while() {
  local pid=$1 log=$2 w
  : >"$log"
  while kill -0 "$pid" 2>/dev/null; do
    for w in $(xdotool search --name '^Ошибка' 2>/dev/null); do
      xdotool getwindowname "$w" >>"$log" 2>/dev/null || true
      xdotool windowfocus --sync "$w" 2>/dev/null && sleep 0.2 && xdotool key Return 2>/dev/null || true
      sleep 0.3
    done
    sleep 0.2
  done
}

# run_bootstrapper DIR APPDATA [ARGS...]: runs the Windows build with APPDATA (a Linux path,
# or "" to leave Wine's own), standard output in DIR/out.txt, boxes closed and listed in
# DIR/boxes.txt; sets RC to its exit status. Gives up after 120 s. RUN_ENV (an array of
# NAME=VALUE) adds variables inside Windows.
RUN_ENV=()
run_bootstrapper() {
  local dir=$1 appdata=$2; shift 2
  local env=("${RUN_ENV[@]}")
  [ -n "$appdata" ] && env+=("APPDATA=$(winpath "$appdata")")
  mkdir -p "$dir"
  timeout 120 "$WINE64" "$ENVRUN" "${env[@]}" -- "$(winpath "$KESTROVA_EXE")" "$@" >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$!
  close_boxes_while "$pid" "$dir/boxes.txt" &
  local closer=$!
  RC=0
  wait "$pid" || RC=$?
  wait "$closer" 2>/dev/null || true
  # Every run is expected to exit 0: on anything else, show what Wine and the program said.
  if [ "$RC" != 0 ]; then
    echo "    exit $RC; the end of its standard error:"
    tail -n 20 "$dir/err.txt" | sed 's/^/    | /'
    # How far the run came by its own account (an exit status of 1 with nothing printed has
    # been seen twice and never reproduced: ended from outside, or before its first line?).
    local log=$appdata/.kestrova/logs/bootstrapper.log
    if [ -n "$appdata" ] && [ -f "$log" ]; then
      echo "    the end of the run log:"
      tail -n 12 "$log" | sed 's/^/    | /'
    fi
  fi
}

# --- the release the Windows build's fixed base address points at (127.0.0.1:47180) -------
RELEASE_PORT=47180
RELEASE_BASE=http://127.0.0.1:$RELEASE_PORT
source "$ROOT/scripts/serve_release.sh"

# serve_tree KIND TREE: serves a published tree on the release port, with nginx and the
# production locations (KIND nginx) or with the distribution test server (KIND distserver,
# which adds its fault switches and a second host, "cdn", for redirects).
serve_tree() {
  local kind=$1 tree=$2
  stop_tree
  if [ "$kind" = nginx ]; then
    serve_release "$tree" "$RELEASE_PORT"
  else
    TREE_STATE=$(mktemp /tmp/kestrova-tree.XXXXXX)
    rm -f "$TREE_STATE"
    python3 "$ROOT/tools/distserver/distserver.py" --root "$tree" --check-file "$tree/api/updater/check" \
      --port "$RELEASE_PORT" --cdn-port 0 --state "$TREE_STATE" --parent-pid $$ >/dev/null 2>&1 &
    TREE_PID=$!
    local i
    for i in $(seq 1 100); do [ -s "$TREE_STATE" ] && break; sleep 0.1; done
    [ -s "$TREE_STATE" ]
  fi
}

stop_tree() {
  stop_release
  if [ -n "${TREE_PID:-}" ]; then
    kill "$TREE_PID" 2>/dev/null
    wait "$TREE_PID" 2>/dev/null
    TREE_PID=
    rm -f "$TREE_STATE"
  fi
}

tree_port() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ports"][sys.argv[2]])' "$TREE_STATE" "$1"; }

# publish DIR VERSION [FORMAT] [APP_DIR]: the sample release in DIR/tree (see sample_release.sh).
publish() { bash "$ROOT/scripts/sample_release.sh" "$1" "$RELEASE_BASE" "$2" "${3:-zip}" "${4:-$ROOT/sample/app}"; }

# Lines of the sample launcher's run record in a data directory.
launcher_runs() { local f=$1/core/launcher_runs.txt; [ -e "$f" ] && wc -l <"$f" || echo 0; }

# wait_for FILE [SECONDS]: true once FILE exists.
wait_for() {
  local i
  for i in $(seq 1 $((${2:-20} * 10))); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}
