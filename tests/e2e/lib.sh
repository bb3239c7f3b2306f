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
# DIR/boxes.txt; sets RC to its exit status. Gives up after 120 s.
run_bootstrapper() {
  local dir=$1 appdata=$2; shift 2
  local env=()
  [ -n "$appdata" ] && env=("APPDATA=$(winpath "$appdata")")
  mkdir -p "$dir"
  timeout 120 "$WINE64" "$ENVRUN" "${env[@]}" -- "$(winpath "$KESTROVA_EXE")" "$@" >"$dir/out.txt" 2>"$dir/err.txt" &
  local pid=$!
  close_boxes_while "$pid" "$dir/boxes.txt" &
  local closer=$!
  RC=0
  wait "$pid" || RC=$?
  wait "$closer" 2>/dev/null || true
}
