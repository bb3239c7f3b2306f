#!/usr/bin/env bash
# Extraction benchmark: generates a launcher core deterministically, packs it with Info-ZIP
# zip and GNU tar (directory order) and with tools/publish/publish.py (largest member first),
# and times the bootstrapper's extractZip / extractTarGz against unzip,
# bsdtar, 7z and tar (wall time and peak memory, median of the rounds). The generated data
# is deleted at the end. Not a test: nothing here passes or fails on speed.
# Usage: bash bench/extract_bench.sh [rounds]   (BENCH_DIR overrides the scratch directory)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
root=$PWD
# Quiet while it works; a failed step shows its log.
quiet() { local log; log=$(mktemp); "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; return 1; }; rm -f "$log"; }
quiet bash scripts/setup.sh time zip unzip p7zip-full libarchive-tools
build=$root/build/bench
work=${BENCH_DIR:-$build/data}

quiet cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF \
  -DKESTROVA_BENCH=ON
quiet cmake --build "$build" -j2 --target extract_bench
bench=$build/bench/extract_bench

rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
echo "generating the core in $work ..."
/usr/bin/python3 bench/make_core.py "$work/core"
files=$(find "$work/core" -type f | wc -l)
bytes=$(du -sb "$work/core" | cut -f1)
(cd "$work" && zip -q -r -6 core.zip core && tar -czf core.tar.gz core)
python3 -c 'import sys; sys.path.insert(0, "tools/publish"); import publish
files = publish.core_files(sys.argv[1])
publish.write_zip(files, sys.argv[2]); publish.write_tar_gz(files, sys.argv[3])' \
  "$work/core" "$work/pub.zip" "$work/pub.tar.gz"
rm -rf "$work/core"
printf 'core: %d files, %d MB; core.zip %d MB; core.tar.gz %d MB; published: zip %d MB, tar.gz %d MB; %d rounds; %s processors\n' \
  "$files" $((bytes >> 20)) $(($(stat -c %s "$work/core.zip") >> 20)) \
  $(($(stat -c %s "$work/core.tar.gz") >> 20)) $(($(stat -c %s "$work/pub.zip") >> 20)) \
  $(($(stat -c %s "$work/pub.tar.gz") >> 20)) "$rounds" "$(nproc)"

declare -A cmds=(
  [zip:extractZip]="$bench zip $work/core.zip OUT"
  [zip:unzip]="unzip -q -o $work/core.zip -d OUT"
  [zip:bsdtar]="bsdtar -xf $work/core.zip -C OUT"
  [zip:7z]="7z x -y -bd -oOUT $work/core.zip"
  [tgz:extractTarGz]="$bench targz $work/core.tar.gz OUT"
  [tgz:bsdtar]="bsdtar -xf $work/core.tar.gz -C OUT"
  [tgz:tar]="tar -xzf $work/core.tar.gz -C OUT"
  [tgz:headers]="$bench targz-headers $work/core.tar.gz"
  [pubzip:extractZip]="$bench zip $work/pub.zip OUT"
  [pubzip:bsdtar]="bsdtar -xf $work/pub.zip -C OUT"
  [pubtgz:extractTarGz]="$bench targz $work/pub.tar.gz OUT"
  [pubtgz:bsdtar]="bsdtar -xf $work/pub.tar.gz -C OUT"
)
# zip and tgz: packed by Info-ZIP zip and GNU tar, in directory order (the 120 MiB member
# near the end); pubzip and pubtgz: packed by the publisher, largest member first.
# tgz:headers writes nothing: it inflates the stream and walks its headers, which is what
# inflating the same stream alone costs (and what the walk before writing cost, where the gzip
# trailer cannot tell the length).
order=(zip:extractZip zip:unzip zip:bsdtar zip:7z tgz:extractTarGz tgz:bsdtar tgz:tar tgz:headers
  pubzip:extractZip pubzip:bsdtar pubtgz:extractTarGz pubtgz:bsdtar)
declare -A secs mem
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 1; r <= rounds; r++)); do
  for key in "${order[@]}"; do
    out=$work/out
    rm -rf "$out"
    mkdir -p "$out"
    sync
    cmd=${cmds[$key]//OUT/$out}
    /usr/bin/time -f '%e %M' -o "$work/time" $cmd >/dev/null
    read -r s m <"$work/time"
    found=$(find "$out" -type f | wc -l)
    if [[ $key != *:headers ]] && ((found != files)); then
      echo "$key extracted $found of $files files" >&2
      exit 1
    fi
    secs[$key]+="$s "
    mem[$key]+="$m "
  done
done
rm -rf "$work/out"
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A med
printf '\n%-20s %10s %14s   %s\n' tool "median s" "peak RSS MB" "all rounds (s)"
for key in "${order[@]}"; do
  med[$key]=$(median <<<"${secs[$key]}")
  mm=$(median <<<"${mem[$key]}")
  printf '%-18s %10.2f %14.1f   %s\n' "$key" "${med[$key]}" "$(echo "$mm / 1024" | bc -l)" "${secs[$key]}"
done
ratio() { echo "scale=2; $1 / $2" | bc -l; }
echo
echo "extractZip vs bsdtar: $(ratio "${med[zip:bsdtar]}" "${med[zip:extractZip]}")x faster (goal 1.5x)"
echo "extractZip vs unzip:  $(ratio "${med[zip:unzip]}" "${med[zip:extractZip]}")x faster (goal 2.5x)"
echo "extractTarGz vs bsdtar: $(ratio "${med[tgz:bsdtar]}" "${med[tgz:extractTarGz]}")x"
echo "extractTarGz / inflating the stream alone: $(ratio "${med[tgz:extractTarGz]}" "${med[tgz:headers]}") (goal <= 1.10)"
echo "published zip (largest first), extractZip vs bsdtar: $(ratio "${med[pubzip:bsdtar]}" "${med[pubzip:extractZip]}")x faster (goal 1.7x)"
echo "published tar.gz (largest first), extractTarGz vs bsdtar: $(ratio "${med[pubtgz:bsdtar]}" "${med[pubtgz:extractTarGz]}")x"
