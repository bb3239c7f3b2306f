#!/usr/bin/env bash
# Runs the Windows test binary and every end-to-end scenario (tests/e2e/scenario_*.sh) under
# Wine, on a private prefix and display. Ends with "N passed, N failed".
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/wine_env.sh"
wine_start "$ROOT"
trap wine_stop EXIT
source "$ROOT/tests/e2e/lib.sh"

E2E_PASSED=0
E2E_FAILED=0

echo "--- Windows test binary"
if (cd "$B/tests" && timeout 900 "$WINE64" kestrova_tests.exe --helpers="$(winpath "$B/tests")"); then
  pass "Windows test binary"
else
  fail "Windows test binary"
fi

for scenario in "$ROOT"/tests/e2e/scenario_*.sh; do
  echo "--- $(basename "$scenario")"
  WORK=$(mktemp -d /tmp/kestrova-e2e.XXXXXX)
  source "$scenario"
  rm -rf "$WORK"
done

echo "e2e: $E2E_PASSED passed, $E2E_FAILED failed"
[ "$E2E_FAILED" -eq 0 ]
