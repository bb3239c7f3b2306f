#!/usr/bin/env bash
# The product benchmark: the Windows program as a player runs it. Builds the x86_64 twin as the
# product is built (MinSizeRel, base address on this script's own port) and the native posix
# build, makes the realistic core (make_core.py, the sample launcher as kestrova.exe), publishes
# it with tools/publish/publish.py and serves it from its own nginx: port P caps every
# connection at 32 MiB/s (limit_rate 32m), port P+1 does not; the distribution test server
# (tools/distserver) on port P+3 sends every answer at 4 MiB/s a connection from its first byte
# (nginx's limit lets each connection's first second through at once), a line where the
# transfer dominates, and as a slower line at 1 MiB/s. Then, in rounds, under Wine:
#   - first install (no data directory) and warm start (core current) of the twin, with the
#     archive on the capped and on the uncapped port;
#   - the same first install with the native posix build;
#   - on the slow lines: the twin's and the native build's first install against the minimal
#     client's four ranges of the same archive (the transfer alone);
#   - bench/windows/winhttp_ranges.exe: four ranges on four threads, synchronous WinHTTP,
#     64 KiB reads (the product's copy buffer), keeping nothing; and once more with what the
#     product adds (asynchronous calls, time-outs set per read, one session, each buffer
#     written to a file at its offset), which tells the cost of those from the product's own;
#   - bench/windows/trivial.exe: the start of a program that does nothing;
#   - bench/windows/window_start.exe: a program that shows and paints a window on a thread of
#     its own, starts trivial.exe and makes the same waits as the twin's warm start: what Wine
#     charges any splash program, to set the twin's warm start against.
# The transfer rates of the twin and of the minimal client both come from nginx's log (first
# range's start to last range's end), so both are measured the same way. Prints medians, the
# ratios and the load average. Not a test: nothing passes or fails on speed.
# BENCH_SOURCE=DIR builds the twin and the posix build from another tree's sources (a checkout
# of an earlier commit), to compare; the yardsticks and the publisher stay this tree's.
# Usage: bash bench/product_bench.sh [rounds]   (3 by default; BENCH_PORT, BENCH_DIR override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
src=${BENCH_SOURCE:-$root}
tag=""
[ "$src" = "$root" ] || tag=-$(basename "$src")
rounds=${1:-3}
port=${BENCH_PORT:-47291}
base=http://127.0.0.1:$port
win=$root/build/product-win64$tag
posix=$root/build/product-posix$tag
work=${BENCH_DIR:-$root/build/product-bench$tag}
bash scripts/setup.sh nginx-light xvfb >/dev/null

echo "building the twin (MinSizeRel, $base) and the posix build ..."
# Configured once: a new configuration stamps a new build time, which would change the twin
# and make the core be published again (remove build/product-win64 after changing BENCH_PORT).
[ -f "$win/build.ninja" ] || cmake -S "$src" -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-x86_64-mingw.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTROVA_TESTS=OFF -DKESTROVA_BASE_URL="$base" >/dev/null
cmake --build "$win" -j2 --target kestrova sample_launcher >/dev/null
# The posix build asks port P+2, which answers its self-update manifest with its own size
# (else it would replace itself with the published Windows build).
cmake -S "$src" -B "$posix" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF \
  -DKESTROVA_BASE_URL="http://127.0.0.1:$((port + 2))" >/dev/null
cmake --build "$posix" -j2 --target kestrova >/dev/null
mkdir -p "$win/bench"
x86_64-w64-mingw32-g++ -std=c++23 -O2 -static -municode bench/windows/winhttp_ranges.cpp \
  -lwinhttp -o "$win/bench/winhttp_ranges.exe"
x86_64-w64-mingw32-g++ -O2 -static -municode -mwindows bench/windows/trivial.cpp \
  -o "$win/bench/trivial.exe"
x86_64-w64-mingw32-g++ -O2 -static -municode -mwindows bench/windows/window_start.cpp \
  -o "$win/bench/window_start.exe"

# The published tree is kept between runs (about 125 MB) and made again when the twin changed.
if ! cmp -s "$win/bootstrapper/kestrova.exe" "$work/tree/dist/launcher/kestrova.exe" 2>/dev/null; then
  rm -rf "$work"
  mkdir -p "$work"
  echo "generating and publishing the core in $work ..."
  /usr/bin/python3 bench/make_core.py "$work/core"
  # The big executable-like file stays (under another name: Windows names ignore case); the
  # launcher executable is the sample launcher.
  mv "$work/core/Kestrova.exe" "$work/core/Kestrova.bin"
  cp "$win/sample_launcher/kestrova.exe" "$work/core/kestrova.exe"
  python3 tools/publish/publish.py build --core "$work/core" --bootstrapper "$win/bootstrapper/kestrova.exe" \
    --base-url "$base" --version 2.0.0 --out "$work/tree" >/dev/null
  rm -rf "$work/core"
fi
archive=$work/tree/dist/launcher/kestrova-core.zip
size=$(stat -c %s "$archive")
check=$work/tree/api/updater/check
# point_archive PORT[/PREFIX]: the update check names the archive on PORT (under a fault prefix).
point_archive() {
  sed -i -E "s|\"launcherUrl\": \"http://127.0.0.1:[^\"]*/dist/launcher/|\"launcherUrl\": \"http://127.0.0.1:$1/dist/launcher/|" "$check"
}
# Two lines where the transfer dominates: 4 MiB/s a connection, and 1 MiB/s (a line of
# 32 Mbit/s in all), where the same fixed costs weigh a quarter as much.
declare -A slow_line=([slow]=$((port + 3))/_f/rate=$((4 << 20)) [slower]=$((port + 3))/_f/rate=$((1 << 20)))

nginx_dir=$work/nginx
rm -rf "$nginx_dir"
mkdir -p "$nginx_dir/logs"
user=""
[ "$(id -u)" = 0 ] && user="user root;"
server() {  # server PORT EXTRA
  printf '  server {\n    listen 127.0.0.1:%s;\n    root %s;\n    %s\n    include %s;\n  }\n' \
    "$1" "$work/tree" "$2" "$root/deploy/nginx/kestrova-release.conf"
}
cat >"$nginx_dir/nginx.conf" <<CONF
$user
worker_processes 2;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log;
events { worker_connections 256; }
http {
  include /etc/nginx/mime.types;
  log_format bench '\$msec \$request_time \$status \$body_bytes_sent \$server_port "\$request"';
  access_log $nginx_dir/logs/access.log bench;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
$(server "$port" "limit_rate 32m;")
$(server "$((port + 1))" "")
  server {
    listen 127.0.0.1:$((port + 2));
    root $work/tree;
    location = /api/updater/check { default_type application/json; try_files /api/updater/check =404; }
    location = /dist/launcher/latest.yml { return 200 "size: $(stat -c %s "$posix/bootstrapper/kestrova")\n"; }
    location / { return 404; }
  }
}
CONF

source scripts/wine_env.sh
export KESTROVA_WINEPREFIX=$root/build/product-bench-wineprefix
cleanup() {
  [ -s "$nginx_dir/nginx.pid" ] && kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null
  [ -n "${slow_pid:-}" ] && kill "$slow_pid" 2>/dev/null
  wine_stop
  rm -rf "$nginx_dir" "$work/native-appdata" "$work/last.out" "$work/minimal.out" "$work"/*.lines*
}
trap cleanup EXIT

# Wine and launchers must not meet the tests' own runs.
lock=${KESTROVA_TEST_LOCK:-/work/locks/test.lock}
if [ -d "$(dirname "$lock")" ]; then
  exec 9>"$lock"
  echo "waiting for the test lock $lock ..."
  flock 9
fi
# nginx, Wine's server and Xvfb start without the lock's descriptor: one left behind would
# hold the lock for everyone. Wine's server is kept between starts, as on a running desktop.
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" 9>&-
python3 tools/distserver/distserver.py --root "$work/tree" --port $((port + 3)) \
  --parent-pid $$ >"$nginx_dir/logs/slow.log" 2>&1 9>&- &
slow_pid=$!
# A Wine server that an interrupted run left behind in this prefix would make wine_start wait
# for its end for good, with the lock held.
WINEPREFIX=$KESTROVA_WINEPREFIX wineserver -k 2>/dev/null || true
wine_start "$root" 9>&-
wineserver -p 9>&- 2>/dev/null || true
appdata=$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming
[ -d "$appdata" ] || appdata=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*AppData/Roaming' | head -1)
log=$nginx_dir/logs/access.log
native_appdata=$work/native-appdata

now() { date +%s.%N; }
lines() { wc -l <"$log"; }
# span FROM: the ranged GETs logged after line FROM: "<MB/s> <seconds>" from the first range's
# start to the last range's end.
span() {
  tail -n +"$(($1 + 1))" "$log" | python3 -c '
import sys
rs = [l.split() for l in sys.stdin if l.split()[2] == "206"]
if not rs: print("nan nan"); sys.exit()
start = min(float(r[0]) - float(r[1]) for r in rs); end = max(float(r[0]) for r in rs)
print(f"{sum(int(r[3]) for r in rs) / (end - start) / 1e6:.1f} {end - start:.3f}")'
}
end_launchers() {  # the sample launchers started in this prefix, by their recorded ids
  local f=$appdata/.kestrova/core/launcher_runs.txt pid
  [ -f "$f" ] || return 0
  for pid in $(grep -o 'pid=[0-9]*' "$f" | cut -d= -f2); do
    "$WINE64" taskkill /f /pid "$pid" >/dev/null 2>&1 || true
  done
  : >"$f"
}
# run NAME CMD...: wall time of CMD appended to results[NAME].
declare -A results
run() {
  local name=$1 t0 t1
  shift
  t0=$(now)
  "$@" >"$work/last.out" 2>&1 || { echo "$name failed:"; tail -5 "$work/last.out"; exit 1; }
  t1=$(now)
  results[$name]+="$(echo "$t1 - $t0" | bc -l) "
}
# run_lines NAME CMD...: as run, and the times since the start at which the console said the
# download was over ("» Распаковка компонентов лаунчера...") and the launcher was being started
# ("» Запуск Kestrova Launcher..."), in results[NAME: download over] and [NAME: launcher start].
# The console lines with their times are kept in $work/<who>.lines (NAME "case:who ..."). The started
# launcher may hold the console's pipe open, so the command is timed by itself.
run_lines() {
  local name=$1 t0 t1 lines_file
  shift
  lines_file=${name#*:}
  lines_file=$work/${name%%:*}-${lines_file%% *}.lines
  t0=$(now)
  "$@" > >(while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done >"$lines_file") 2>&1 ||
    { echo "$name failed:"; sleep 0.5; tail -5 "$lines_file"; exit 1; }
  t1=$(now)
  results[$name]+="$(echo "$t1 - $t0" | bc -l) "
  sleep 0.3  # the last lines through the pipe
  local at
  at=$(grep -m1 'Распаковка компонентов' "$lines_file" | cut -d' ' -f1)
  results["$name: download over"]+="$(echo "${at:-nan} - $t0" | bc -l 2>/dev/null || echo nan) "
  at=$(grep -m1 'Запуск Kestrova Launcher' "$lines_file" | cut -d' ' -f1)
  results["$name: launcher start"]+="$(echo "${at:-nan} - $t0" | bc -l 2>/dev/null || echo nan) "
  echo "$t0" >"$lines_file.start"
}
twin() { "$WINE64" "$win/bootstrapper/kestrova.exe"; }
native() { APPDATA=$native_appdata "$posix/bootstrapper/kestrova"; }
native_installed() { test -f "$native_appdata/.kestrova/core/Kestrova.bin" || { echo "the posix build installed nothing"; exit 1; }; }

# The first start in the prefix is not measured.
run warmup "$WINE64" "$win/bench/trivial.exe"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "core archive: $((size >> 20)) MiB, $rounds rounds, load average $load_before"
for ((r = 1; r <= rounds; r++)); do
  for cap in capped uncapped; do
    p=$port
    [ $cap = uncapped ] && p=$((port + 1))
    point_archive "$p"
    end_launchers
    rm -rf "$appdata/.kestrova"
    from=$(lines)
    run "$cap:twin first install" twin
    test -f "$appdata/.kestrova/core/Kestrova.bin" || { echo "the twin installed nothing"; exit 1; }
    read -r rate secs < <(span "$from")
    results["$cap:twin four ranges MB/s"]+="$rate "
    end_launchers
    run "$cap:twin warm start" twin
    end_launchers
    # In the same state as the warm start just measured.
    run "window program" "$WINE64" "$win/bench/window_start.exe" trivial.exe
    rm -rf "$native_appdata"
    mkdir -p "$native_appdata"
    from=$(lines)
    run "$cap:native first install" native
    native_installed
    read -r rate secs < <(span "$from")
    results["$cap:native four ranges MB/s"]+="$rate "
    from=$(lines)
    run "$cap:minimal client" "$WINE64" "$win/bench/winhttp_ranges.exe" \
      "http://127.0.0.1:$p/dist/launcher/kestrova-core.zip" "$size" 4 65536
    read -r rate secs < <(span "$from")
    results["$cap:minimal four ranges MB/s"]+="$rate "
    from=$(lines)
    run "$cap:minimal client as the product" "$WINE64" "$win/bench/winhttp_ranges.exe" \
      "http://127.0.0.1:$p/dist/launcher/kestrova-core.zip" "$size" 4 65536 \
      "async,timeouts,shared,write=$(winpath "$work/minimal.out")"
    read -r rate secs < <(span "$from")
    results["$cap:minimal as the product MB/s"]+="$rate "
  done
  # The slow lines: the transfer dominates, so an install that unpacks while it downloads
  # should take little more than the transfer alone.
  for line in slow slower; do
    point_archive "${slow_line[$line]}"
    end_launchers
    rm -rf "$appdata/.kestrova"
    run_lines "$line:twin first install" twin
    test -f "$appdata/.kestrova/core/Kestrova.bin" || { echo "the twin installed nothing"; exit 1; }
    end_launchers
    rm -rf "$native_appdata"
    mkdir -p "$native_appdata"
    run_lines "$line:native first install" native
    native_installed
    run "$line:minimal client (transfer alone)" "$WINE64" "$win/bench/winhttp_ranges.exe" \
      "http://127.0.0.1:${slow_line[$line]}/dist/launcher/kestrova-core.zip" "$size" 4 65536
  done
  run "trivial program" "$WINE64" "$win/bench/trivial.exe"
done
end_launchers
# Where a warm start's time goes: each console line by its time since the start.
echo "one more warm start (archive capped), console lines by seconds since the start:"
point_archive "$port"
t0=$(now)
twin | while IFS= read -r line; do
  printf '  %6.3f  %s\n' "$(echo "$(now) - $t0" | bc -l)" "$line"
done
printf '  %6.3f  (ended)\n' "$(echo "$(now) - $t0" | bc -l)"
end_launchers
# Where a first install on the slow lines goes: the last round's console lines by their time.
for line in slow slower; do
  for who in twin native; do
    echo "the last $line first install ($who), console lines by seconds since the start:"
    t0=$(cat "$work/$line-$who.lines.start")
    while read -r at text; do
      # A progress line's last state (it is redrawn after carriage returns).
      printf '  %6.3f  %s\n' "$(echo "$at - $t0" | bc -l)" "${text##*$'\r'}"
    done <"$work/$line-$who.lines"
  done
done
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A med
printf '\n%-36s %10s   %s\n' case median "all rounds"
for key in $(printf '%s\n' "${!results[@]}" | sed 's/ /_/g' | grep -v warmup | sort); do
  k=${key//_/ }
  med[$k]=$(median <<<"${results[$k]}")
  printf '%-36s %10.3f   %s\n' "$k" "${med[$k]}" "${results[$k]}"
done
echo
waits=0.41  # the mandated waits of a warm start: 350 ms after the launcher's start, 60 ms closing the splash
for cap in capped uncapped; do
  printf '%s: twin four ranges / minimal client four ranges = %.2f (goal >= 0.9)\n' "$cap" \
    "$(echo "${med[$cap:twin four ranges MB/s]} / ${med[$cap:minimal four ranges MB/s]}" | bc -l)"
done
for cap in capped uncapped; do
  printf '%s: minimal client as the product / minimal client = %.2f\n' "$cap" \
    "$(echo "${med[$cap:minimal as the product MB/s]} / ${med[$cap:minimal four ranges MB/s]}" | bc -l)"
done
for cap in capped uncapped; do
  printf '%s: first install, twin / native = %.2f\n' "$cap" \
    "$(echo "${med[$cap:twin first install]} / ${med[$cap:native first install]}" | bc -l)"
done
# The first install is timed from the start to the launcher's start (its console line), as the
# goal reads; to the bootstrapper's exit it also holds the mandated waits after that start.
for line in slow slower; do
  for who in twin native; do
    printf '%s line: %s, start to the launcher started / the transfer alone = %.2f (goal <= 1.1)\n' "$line" "$who" \
      "$(echo "${med[$line:$who first install: launcher start]} / ${med[$line:minimal client (transfer alone)]}" | bc -l)"
    printf '%s line: %s, start to its exit / the transfer alone = %.2f\n' "$line" "$who" \
      "$(echo "${med[$line:$who first install]} / ${med[$line:minimal client (transfer alone)]}" | bc -l)"
  done
done
printf 'warm start beyond a trivial program and the %s s of mandated waits: %.3f s (goal < 0.1)\n' \
  "$waits" "$(echo "${med[capped:twin warm start]} - ${med[trivial program]} - $waits" | bc -l)"
printf 'warm start beyond a program with a window, a process start and the same waits: %.3f s\n' \
  "$(echo "${med[capped:twin warm start]} - ${med[window program]}" | bc -l)"
