#!/usr/bin/env bash
# Extraction benchmark: generates a launcher core deterministically, packs it with Info-ZIP
# zip and GNU tar (directory order) and with tools/publish/publish.py (largest member first),
# and times the bootstrapper's extractZip / extractTarGz against unzip,
# bsdtar, 7z and tar (wall time and peak memory, median of the rounds). Then it times whole
# installs of the published archives into a data directory: the staged install (unpacked into
# the staging directory, listed, committed with every file flushed, renamed into "core")
# against unpacking straight into "core", for a first install and for an update over the same
# files, and traces one staged install of each kind to tell what the flushes and renames cost.
# The generated data is deleted at the end. Not a test: nothing here passes or fails on speed.
# Usage: bash bench/extract_bench.sh [rounds] [all|tools|install]
#   (5 rounds, all by default; BENCH_DIR overrides the scratch directory, which should be on
#   the disk the data directory lives on: flushes are what the install rows measure)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
only=${2:-all}
case $only in all | tools | install) ;; *) echo "usage: $0 [rounds] [all|tools|install]" >&2; exit 2 ;; esac
root=$PWD
# Quiet while it works; a failed step shows its log.
quiet() { local log; log=$(mktemp); "$@" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; return 1; }; rm -f "$log"; }
quiet bash scripts/setup.sh time zip unzip p7zip-full libarchive-tools strace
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
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# The machine-wide load average says little when the run is pinned (taskset -c 0,1) on a
# shared machine: what counts is the others' work on the processors this script may use.
# cpu_mark prints the busy time of those processors and this script's own CPU time so far
# (its children's, from `times`, which must run in this shell: a subshell counts anew), in
# seconds; others_load MARK1 MARK2 prints how many of those processors others kept busy on
# average between the two marks.
allowed_cpus=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
cpu_mark() {
  times >"$work/times"
  awk -v list="$allowed_cpus" -v hz="$(getconf CLK_TCK)" -v now="$(date +%s.%N)" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) {
      if (split(parts[i], r, "-") == 1) r[2] = r[1]; for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 } }
    FILENAME != "/proc/stat" && FNR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); own += t[1] * 60 + t[2] } }
    FILENAME == "/proc/stat" && ($1 in want) { busy += $2 + $3 + $4 + $7 + $8 + $9 }
    END { printf "%s %.2f %.2f\n", now, busy / hz, own }' "$work/times" /proc/stat
}
others_load() {
  local t0 b0 o0 t1 b1 o1
  read -r t0 b0 o0 <<<"$1"
  read -r t1 b1 o1 <<<"$2"
  echo "scale=2; ($b1 - $b0 - ($o1 - $o0)) / ($t1 - $t0)" | bc -l
}
ratio() { echo "scale=2; $1 / $2" | bc -l; }

if [[ $only != install ]]; then
  declare -A secs mem
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  cpu_mark >"$work/mark"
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
  cpu_mark >"$work/mark.end"
  echo "others' load on processors $allowed_cpus during the rounds: $(others_load "$(cat "$work/mark")" "$(cat "$work/mark.end")")"

  declare -A med
  printf '\n%-20s %10s %14s   %s\n' tool "median s" "peak RSS MB" "all rounds (s)"
  for key in "${order[@]}"; do
    med[$key]=$(median <<<"${secs[$key]}")
    mm=$(median <<<"${mem[$key]}")
    printf '%-18s %10.2f %14.1f   %s\n' "$key" "${med[$key]}" "$(echo "$mm / 1024" | bc -l)" "${secs[$key]}"
  done
  echo
  echo "extractZip vs bsdtar: $(ratio "${med[zip:bsdtar]}" "${med[zip:extractZip]}")x faster (goal 1.5x)"
  echo "extractZip vs unzip:  $(ratio "${med[zip:unzip]}" "${med[zip:extractZip]}")x faster (goal 2.5x)"
  echo "extractTarGz vs bsdtar: $(ratio "${med[tgz:bsdtar]}" "${med[tgz:extractTarGz]}")x"
  echo "extractTarGz / inflating the stream alone: $(ratio "${med[tgz:extractTarGz]}" "${med[tgz:headers]}") (goal <= 1.10)"
  echo "published zip (largest first), extractZip vs bsdtar: $(ratio "${med[pubzip:bsdtar]}" "${med[pubzip:extractZip]}")x faster (goal 1.7x)"
  echo "published tar.gz (largest first), extractTarGz vs bsdtar: $(ratio "${med[pubtgz:bsdtar]}" "${med[pubtgz:extractTarGz]}")x"
fi

# Whole installs of the published archives (what the product downloads) into a data directory:
# "staged" is the install as the launcher does it (extract_bench install-staged), "direct"
# unpacks straight into core and writes the markers in place, as installs did before staging.
# "first" starts from an empty data directory; "update" from one where the same kind of
# install has already put the same files, so every file is replaced. After each direct install
# the time a `sync` then takes is recorded too: the data a direct install leaves for the kernel
# to write back later (which the staged install flushes before it returns).
if [[ $only != tools ]]; then
  declare -A ph
  install_order=(zip:first:direct zip:first:staged zip:update:direct zip:update:staged
    tgz:first:direct tgz:first:staged tgz:update:direct tgz:update:staged)
  declare -A archive=([zip]=$work/pub.zip [tgz]=$work/pub.tar.gz)
  declare -A format=([zip]=zip [tgz]=targz)
  data=$work/data
  # run_install KEY: one install as KEY names it into $data, its phase line on stdout.
  run_install() {
    local fmt=${1%%:*} how=${1##*:}
    $bench "install-$how" "${format[$fmt]}" "${archive[$fmt]}" "$data"
  }
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for ((r = 1; r <= rounds; r++)); do
    for key in "${install_order[@]}"; do
      rm -rf "$data"
      mkdir -p "$data"
      [[ $key == *:update:* ]] && run_install "$key" >/dev/null
      sync
      line=$(run_install "$key")
      if [[ $key == *:direct ]]; then
        t0=$(date +%s.%N)
        sync
        line+=" sync-after=$(echo "$(date +%s.%N) - $t0" | bc -l)"
      fi
      found=$(find "$data/core" -type f | wc -l)
      if ((found != files)) || [ -e "$data/core.staging" ]; then
        echo "$key: $found of $files files in core, or the staging directory left" >&2
        exit 1
      fi
      for kv in $line; do ph[$key:${kv%%=*}]+="${kv#*=} "; done
    done
  done
  echo "load average before the installs: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"

  declare -A imed
  printf '\n%-20s %8s   %s\n' install "median s" "median of each phase (s); all rounds' totals"
  for key in "${install_order[@]}"; do
    phases=""
    for name in begin extract list commit apply markers sync-after; do
      [ -n "${ph[$key:$name]:-}" ] || continue
      imed[$key:$name]=$(median <<<"${ph[$key:$name]}")
      phases+=$(printf '%s %.3f, ' "$name" "${imed[$key:$name]}")
    done
    imed[$key]=$(median <<<"${ph[$key:total]}")
    printf '%-20s %8.3f   %s[%s]\n' "$key" "${imed[$key]}" "$phases" "${ph[$key:total]% }"
  done
  echo
  for fmt in zip tgz; do
    for kind in first update; do
      d=${imed[$fmt:$kind:direct]} s=${imed[$fmt:$kind:staged]}
      printf '%s %s: staged / direct = %.2f, %+.3f s; commit + apply %.3f s = %.2f ms per MB, %.2f ms per file\n' \
        "$fmt" "$kind" "$(echo "$s / $d" | bc -l)" "$(echo "$s - $d" | bc -l)" \
        "$(echo "${imed[$fmt:$kind:staged:commit]} + ${imed[$fmt:$kind:staged:apply]}" | bc -l)" \
        "$(echo "(${imed[$fmt:$kind:staged:commit]} + ${imed[$fmt:$kind:staged:apply]}) * 1000 * 1048576 / $bytes" | bc -l)" \
        "$(echo "(${imed[$fmt:$kind:staged:commit]} + ${imed[$fmt:$kind:staged:apply]}) * 1000 / $files" | bc -l)"
    done
  done

  # Where the commit's and the apply's time goes: one more staged install of each kind, its
  # main thread traced (the extraction's workers are not, so the unpacking runs at its speed);
  # every fsync and rename with its duration, the synced paths sorted into the staged files'
  # data, directories (opened with O_DIRECTORY) and the small files written through a temporary
  # one (markers, the list, the commit record).
  echo
  echo "one staged install of each kind under strace (main thread): count, seconds in the calls"
  for key in zip:first:staged zip:update:staged; do
    rm -rf "$data"
    mkdir -p "$data"
    [[ $key == *:update:* ]] && run_install "$key" >/dev/null
    sync
    line=$(strace -o "$work/strace" -y -T -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 \
      $bench install-staged zip "${archive[zip]}" "$data")
    python3 - "$work/strace" "$key" "$line" <<'PY'
import re, sys
dirs, sums = set(), {}
def add(cat, secs):
    n, t = sums.get(cat, (0, 0.0))
    sums[cat] = (n + 1, t + secs)
for l in open(sys.argv[1]):
    m = re.search(r"<([0-9.]+)>$", l.strip())
    if not m:
        continue
    secs = float(m.group(1))
    if l.startswith("openat("):
        if "O_DIRECTORY" in l:
            d = re.search(r"= \d+<([^>]*)>", l)
            if d:
                dirs.add(d.group(1))
        continue
    call = l.split("(", 1)[0]
    if call in ("fsync", "fdatasync"):
        path = re.match(r"\w+\(\d+<(.*)>\)", l).group(1)
        if path in dirs:
            add("fsync of a directory", secs)
        elif "/core.staging/files/" in path:
            add("fsync of a staged file", secs)
        else:
            add("fsync of a small file", secs)
    else:
        add("rename", secs)
print(f"{sys.argv[2]}: {sys.argv[3]}")
for cat, (n, t) in sorted(sums.items()):
    print(f"  {cat:24} {n:5d} {t:8.3f}")
PY
  done
  rm -rf "$data" "$work/strace"
fi
