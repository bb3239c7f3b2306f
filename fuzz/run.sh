#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build/fuzz, replays the kept regression inputs,
# then fuzzes each reader for a bounded time (default 60 s each). Exits non-zero on a finding;
# the crashing input is left in build/fuzz/findings/<harness>/.
# Usage: bash fuzz/run.sh [seconds-per-harness [harness...]]
#   harnesses: zip_reader tar_reader update_check latest_yml core_index (all by default)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(zip_reader tar_reader update_check latest_yml core_index)
root=$PWD
bash scripts/setup.sh clang-16 libclang-rt-16-dev >/dev/null
build=$root/build/fuzz
CC=${KESTROVA_FUZZ_CC:-clang-16}
CXX=${KESTROVA_FUZZ_CXX:-clang++-16}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF >/dev/null
cmake --build "$build" -j2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for name in "${harnesses[@]}"; do
  bin=$build/fuzz/${name}_fuzzer
  corpus=$build/corpus/$name
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  case $name in
    zip_reader) cp -n tests/fixtures/archive/*.zip "$corpus"/ ;;
    tar_reader)
      cp -n tests/fixtures/archive/*.tar.gz "$corpus"/
      # The bare tar streams too (gzipped by the harness); a cut-off fixture gives what it has.
      for f in tests/fixtures/archive/*.tar.gz; do
        gzip -dc "$f" >"$corpus/$(basename "$f" .gz)" 2>/dev/null || true
      done ;;
    *) cp -n fuzz/seeds/$name/* "$corpus"/ ;;
  esac
  regressions=(fuzz/regressions/$name/*)
  if [[ -e ${regressions[0]} ]]; then
    echo "== $name: replaying ${#regressions[@]} regression input(s)"
    "$bin" -timeout=10 "${regressions[@]}" 2>&1 | tail -n 3 || { failed=1; continue; }
  fi
  echo "== $name: fuzzing for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" >"$build/$name.log" 2>&1; then
    echo "!! $name: finding (see $build/$name.log and $findings/)"
    tail -n 40 "$build/$name.log"
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$build/$name.log" || tail -n 2 "$build/$name.log"
  fi
done
exit $failed
