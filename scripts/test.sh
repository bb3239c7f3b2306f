#!/usr/bin/env bash
# Runs every test: native ctest (ASan+UBSan, then TSan), the product build's checks, the Windows
# test binary under Wine, and the end-to-end scenarios. Installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

# A fixed build time makes the version line checkable and the builds reproducible.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1796400809}
# Tests talk to servers on this machine only; a proxy from the caller's environment would
# send them elsewhere.
unset HTTPS_PROXY HTTP_PROXY NO_PROXY https_proxy http_proxy no_proxy ALL_PROXY all_proxy

failed=()
passed=0
step() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; passed=$((passed + 1)); else echo "=== $name: FAILED"; failed+=("$name"); fi
}

step "publishing tool tests" python3 -m unittest discover -s tests/tools -p '*_test.py'
step "build native" bash scripts/build.sh native
step "native tests" ctest --preset native -j 2
step "build native-tsan" bash scripts/build.sh native-tsan
step "native tests under TSan" ctest --preset native-tsan -j 2
# The benchmark programs are built (not run), so that they cannot break unseen.
step "build benchmarks" bash -c 'cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVA_TESTS=OFF -DKESTROVA_BENCH=ON >/dev/null && cmake --build build/bench -j 2 --target kestrova_bench extract_bench'
step "build win32 (product)" bash scripts/build.sh win32
step "product checks" bash scripts/check_product.sh build/win32/bootstrapper/kestrova.exe
step "build win64" bash scripts/build.sh win64
# The bootstrapper alone, with the test-only release key, for the signed-release scenario.
step "build win64-signed" bash scripts/build.sh win64-signed
step "Windows tests and scenarios under Wine" bash tests/e2e/run_all.sh

if ((${#failed[@]})); then
  echo "failed steps: ${failed[*]}"
  echo "steps: $passed passed, ${#failed[@]} failed"
  exit 1
fi
echo "steps: $passed passed, 0 failed"
