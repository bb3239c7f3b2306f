#!/usr/bin/env bash
# The download benchmark: builds kestrova_bench (Release, no sanitizers) in build/bench, then
# times the engine against curl, aria2c and openssl on 127.0.0.1 (bench/download_bench.py).
# Extra arguments go to the Python script, e.g. --repeats 5 --size-mib 512.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
bash scripts/setup.sh aria2 time
# Quiet while it works; a failed step shows its log.
quiet() { local log; log=$(mktemp); "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; return 1; }; rm -f "$log"; }
quiet cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF \
  -DKESTROVA_BENCH=ON
quiet cmake --build build/bench --target kestrova_bench -j2
nproc_note="$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $nproc_note"
exec python3 bench/download_bench.py --bench build/bench/bench/kestrova_bench "$@"
