#!/usr/bin/env bash
# Runs the Windows test binary and every end-to-end scenario (tests/e2e/scenario_*.sh) under
# Wine, on a private prefix and display. Ends with "N passed, N failed".
# While working on one part: E2E_SCENARIOS="startup splash" runs only those scenarios (none
# with E2E_SCENARIOS=-), GTEST_FILTER narrows the test binary, E2E_NO_UNIT=1 skips it.
# Started as root, it runs itself again as the ordinary user of scripts/as_player.sh, so every
# Windows program meets the file rules a player's account meets (KESTROVA_WINE_AS_ROOT=1 keeps
# root, for comparing the two).
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "$(id -u)" = 0 ] && [ -z "${KESTROVA_WINE_AS_ROOT:-}" ]; then
  exec bash "$ROOT/scripts/as_player.sh" bash "$ROOT/tests/e2e/run_all.sh" "$@"
fi
source "$ROOT/scripts/wine_env.sh"
source "$ROOT/tools/distserver/lib.sh"
wine_start "$ROOT"
# The distribution test server for the Windows test binary and the scenarios (KESTROVA_TESTNET).
DIST_DIR=$(mktemp -d /tmp/kestrova-dist.XXXXXX)
cleanup() { wine_stop; distserver_stop; rm -rf "$DIST_DIR"; }
trap cleanup EXIT
distserver_start "$DIST_DIR" || exit 1
source "$ROOT/tests/e2e/lib.sh"

E2E_PASSED=0
E2E_FAILED=0

if [ -z "${E2E_NO_UNIT:-}" ]; then
  echo "--- Windows test binary"
  if (cd "$B/tests" && timeout 900 "$WINE64" kestrova_tests.exe --helpers="$(winpath "$B/tests")"); then
    pass "Windows test binary"
  else
    fail "Windows test binary"
  fi
fi

scenarios=("$ROOT"/tests/e2e/scenario_*.sh)
if [ -n "${E2E_SCENARIOS:-}" ]; then
  scenarios=()
  for name in $E2E_SCENARIOS; do
    [ "$name" = - ] || scenarios+=("$ROOT/tests/e2e/scenario_$name.sh")
  done
fi
for scenario in "${scenarios[@]}"; do
  echo "--- $(basename "$scenario")"
  WORK=$(mktemp -d /tmp/kestrova-e2e.XXXXXX)
  source "$scenario"
  rm -rf "$WORK"
done

echo "e2e: $E2E_PASSED passed, $E2E_FAILED failed"
[ "$E2E_FAILED" -eq 0 ]
