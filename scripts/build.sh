#!/usr/bin/env bash
# Configures and builds the given presets (native, native-tsan, win32, win64).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
for preset in "$@"; do
  cmake --preset "$preset" ${KESTROVA_CMAKE_ARGS:-} >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
done
