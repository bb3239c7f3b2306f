#!/usr/bin/env bash
# The install and update benchmark: the Windows program (the x86_64 twin, built as the product
# is) under Wine and the native posix build, on a published core of about 240 MiB (make_core.py)
# served by nginx, once at full speed and once through a line a player may have (four
# connections of 8 MB/s each, 32 MB/s together, after nginx's first second's burst):
#   - first install (no data directory): the archive is unpacked while it downloads, so on a
#     limited line the install should take little more than the transfer;
#   - update of an installed core to a release that changes three members (about 5 MB
#     compressed) and drops one: by the members that changed (the answer names the member
#     index) against the whole archive (the same answer without the index). Bytes served come
#     from nginx's log (body bytes of every request for the archive and its index).
# BENCH_SOURCE=DIR builds another tree's sources (a checkout of an earlier commit) with this
# script, to compare; a tree without member indexes then takes the whole archive for both
# updates. Prints medians and the load average. Not a test: nothing passes or fails on speed.
# Usage: bash bench/update_bench.sh [rounds]   (3 by default; BENCH_PORT, BENCH_DIR override)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
src=${BENCH_SOURCE:-$root}
rounds=${1:-3}
port=${BENCH_PORT:-47391}
base=http://127.0.0.1:$port
tag=$(basename "$src")
win=$root/build/update-bench-win64-$tag
posix=$root/build/update-bench-posix-$tag
work=${BENCH_DIR:-$root/build/update-bench}
bash scripts/setup.sh nginx-light xvfb >/dev/null

echo "building the twin (MinSizeRel, $base) and the posix build from $src ..."
[ -f "$win/build.ninja" ] || cmake -S "$src" -B "$win" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-x86_64-mingw.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKESTROVA_TESTS=OFF -DKESTROVA_BASE_URL="$base" >/dev/null
cmake --build "$win" -j2 --target kestrova sample_launcher >/dev/null
# The posix build asks port P+2, which answers its self-update manifest with its own size.
[ -f "$posix/build.ninja" ] || cmake -S "$src" -B "$posix" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTROVA_TESTS=OFF -DKESTROVA_BASE_URL="http://127.0.0.1:$((port + 2))" >/dev/null
cmake --build "$posix" -j2 --target kestrova >/dev/null

# Two releases, published by this tree's publisher (it writes the member index): 2.0.0, and
# 2.0.1 with three members rewritten (1.7 MB of new bytes each, which do not compress) and one
# dropped. The trees are kept between runs.
if [ ! -f "$work/v2/api/updater/check" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  echo "generating and publishing the two releases in $work ..."
  /usr/bin/python3 bench/make_core.py "$work/core"
  mv "$work/core/Kestrova.exe" "$work/core/Kestrova.bin"
  cp "$win/sample_launcher/kestrova.exe" "$work/core/kestrova.exe"
  python3 tools/publish/publish.py build --core "$work/core" --bootstrapper "$win/bootstrapper/kestrova.exe" \
    --base-url "$base" --version 2.0.0 --out "$work/v1" >/dev/null
  python3 - "$work/core" <<'PY'
import os, random, sys
core = sys.argv[1]
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(core) for f in fs
               if f not in ("kestrova.exe", "app.asar"))
rng = random.Random(20261217)
for path in files[10:13]:
    with open(path, "wb") as f:
        f.write(rng.randbytes(1700 * 1024))
os.remove(files[20])
PY
  python3 tools/publish/publish.py build --core "$work/core" --bootstrapper "$win/bootstrapper/kestrova.exe" \
    --base-url "$base" --version 2.0.1 --out "$work/v2" >/dev/null
  rm -rf "$work/core"
  # The same release without the index: the whole archive.
  cp -al "$work/v2" "$work/v2full"
  rm "$work/v2full/api/updater/check"
  python3 - "$work/v2/api/updater/check" "$work/v2full/api/updater/check" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
for k in ("launcherIndexUrl", "launcherIndexHash", "indexSignature"):
    answer.pop(k, None)
json.dump(answer, open(sys.argv[2], "w"), indent=2)
PY
fi
# The twin being benchmarked is the bootstrapper of every tree, so that it never updates itself.
for t in v1 v2 v2full; do cp "$win/bootstrapper/kestrova.exe" "$work/$t/dist/launcher/kestrova.exe"; done
python3 - "$work" "$win/bootstrapper/kestrova.exe" <<'PY'
import base64, hashlib, os, sys
work, exe = sys.argv[1:]
data = open(exe, "rb").read()
for t in ("v1", "v2", "v2full"):
    with open(os.path.join(work, t, "dist/launcher/latest.yml"), "w") as f:
        f.write(f"version: 4.7.1\npath: kestrova.exe\nsha512: {base64.b64encode(hashlib.sha512(data).digest()).decode()}\nsize: {len(data)}\n")
PY
size=$(stat -c %s "$work/v1/dist/launcher/kestrova-core.zip")
# serve TREE PORT: the answers of TREE, its archive (and index) named on PORT.
serve() {
  ln -sfn "$work/$1" "$work/current"
  local check
  for check in "$work"/v*/api/updater/check; do
    sed -i -E "s#(\"launcher(Url|IndexUrl)\": \"http://127.0.0.1:)[0-9]+/#\1$2/#" "$check"
  done
}

nginx_dir=$work/nginx
rm -rf "$nginx_dir"
mkdir -p "$nginx_dir/logs"
user=""
[ "$(id -u)" = 0 ] && user="user root;"
server() {  # server PORT EXTRA
  printf '  server {\n    listen 127.0.0.1:%s;\n    root %s;\n    %s\n    include %s;\n  }\n' \
    "$1" "$work/current" "$2" "$root/deploy/nginx/kestrova-release.conf"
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
$(server "$port" "")
$(server "$((port + 1))" "limit_rate 8m;")
  server {
    listen 127.0.0.1:$((port + 2));
    root $work/current;
    location = /api/updater/check { default_type application/json; try_files /api/updater/check =404; }
    location = /dist/launcher/latest.yml { return 200 "size: $(stat -c %s "$posix/bootstrapper/kestrova")\n"; }
    location / { return 404; }
  }
}
CONF

source scripts/wine_env.sh
export KESTROVA_WINEPREFIX=$root/build/update-bench-wineprefix
cleanup() {
  [ -s "$nginx_dir/nginx.pid" ] && kill "$(cat "$nginx_dir/nginx.pid")" 2>/dev/null
  wine_stop
  rm -rf "$nginx_dir" "$work/native-appdata" "$work/last.out"
}
trap cleanup EXIT
lock=${KESTROVA_TEST_LOCK:-/work/locks/test.lock}
if [ -d "$(dirname "$lock")" ]; then
  exec 9>"$lock"
  echo "waiting for the test lock $lock ..."
  flock 9
fi
serve v1 "$port"
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" 9>&-
WINEPREFIX=$KESTROVA_WINEPREFIX wineserver -k 2>/dev/null || true
wine_start "$root" 9>&-
wineserver -p 9>&- 2>/dev/null || true
appdata=$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming
[ -d "$appdata" ] || appdata=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -type d -path '*AppData/Roaming' | head -1)
log=$nginx_dir/logs/access.log
native_appdata=$work/native-appdata

now() { date +%s.%N; }
lines() { wc -l <"$log"; }
# served FROM: body bytes of the archive's and the index's requests logged after line FROM.
served() {
  tail -n +"$(($1 + 1))" "$log" | awk '/kestrova-core\.zip/ {s += $4} END {print s + 0}'
}
end_launchers() {
  local f=$appdata/.kestrova/core/launcher_runs.txt pid
  [ -f "$f" ] || return 0
  for pid in $(grep -o 'pid=[0-9]*' "$f" | cut -d= -f2); do
    "$WINE64" taskkill /f /pid "$pid" >/dev/null 2>&1 || true
  done
  : >"$f"
}
declare -A results
# run NAME CMD...: the wall time of CMD in results[NAME]; its console lines, each with its time
# since the start, in $work/last.out (the started launcher may hold the pipe open, so the
# command is timed by itself).
run() {
  local name=$1 t0 t1
  shift
  t0=$(now)
  "$@" > >(while IFS= read -r line; do
    printf '%6.3f %s\n' "$(echo "$(now) - $t0" | bc -l)" "${line##*$'\r'}"
  done >"$work/last.out") 2>&1 || { echo "$name failed:"; sleep 0.5; tail -5 "$work/last.out"; exit 1; }
  t1=$(now)
  results[$name]+="$(echo "$t1 - $t0" | bc -l) "
  sleep 0.3  # the last lines through the pipe
  cp "$work/last.out" "$work/lines-${name//[^a-z]/_}.txt"
}
twin() { "$WINE64" "$win/bootstrapper/kestrova.exe"; }
native() { APPDATA=$native_appdata "$posix/bootstrapper/kestrova"; }
# data DIR PROGRAM: the data directory of PROGRAM (twin or native).
data() { [ "$1" = twin ] && echo "$appdata/.kestrova" || echo "$native_appdata/.kestrova"; }
installed_version() { cat "$(data "$1")/core_version.txt" 2>/dev/null || echo none; }
fresh() { end_launchers; rm -rf "$(data "$1")"; mkdir -p "$native_appdata"; }

run warmup "$WINE64" wineboot --init
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "archive: $((size >> 20)) MiB, $rounds rounds, load average $load_before"
for ((r = 1; r <= rounds; r++)); do
  for line in full limited; do
    p=$port
    [ $line = limited ] && p=$((port + 1))
    for prog in twin native; do
      fresh $prog
      serve v1 "$p"
      from=$(lines)
      run "$line:$prog first install" $prog
      [ "$(installed_version $prog)" = 2.0.0 ] || { echo "$prog installed $(installed_version $prog)"; exit 1; }
      results["$line:$prog first install MB served"]+="$(echo "$(served "$from") / 1000000" | bc -l) "
      for kind in changed whole; do
        # From 2.0.0 installed, each time.
        if [ $kind = whole ]; then
          fresh $prog
          serve v1 "$p"
          $prog >/dev/null 2>&1
        fi
        end_launchers
        [ $kind = changed ] && serve v2 "$p" || serve v2full "$p"
        from=$(lines)
        run "$line:$prog update, $kind" $prog
        [ "$(installed_version $prog)" = 2.0.1 ] || { echo "$prog updated to $(installed_version $prog)"; exit 1; }
        results["$line:$prog update, $kind, MB served"]+="$(echo "$(served "$from") / 1000000" | bc -l) "
        grep -h "Примечание" "$work/last.out" || true
      done
    done
  done
done
end_launchers
for f in "$work"/lines-*twin_update*.txt; do
  echo "the last round's $(basename "$f" .txt | sed 's/^lines-//; s/_/ /g'), console lines by seconds since the start:"
  sed 's/^/  /' "$f"
done
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '\n%-44s %10s   %s\n' case median "all rounds"
for key in $(printf '%s\n' "${!results[@]}" | sed 's/ /_/g' | grep -v warmup | sort); do
  k=${key//_/ }
  printf '%-44s %10.3f   %s\n' "$k" "$(median <<<"${results[$k]}")" "${results[$k]}"
done
# What the update by the changed members has to fetch at least: their records and the index.
python3 - "$work/v2/dist/launcher/kestrova-core.zip.index" "$work/v1/dist/launcher/kestrova-core.zip.index" <<'PY' || true
import sys
def members(path):
    out = {}
    for line in open(path, encoding="latin-1"):
        f = line.rstrip("\n").split(" ", 12)
        if f[0] == "member":
            out[f[12]] = (int(f[2]), f[10])
    return out
new, old = members(sys.argv[1]), members(sys.argv[2])
changed = sum(length for name, (length, sha) in new.items() if old.get(name, (0, ""))[1] != sha)
index = sum(1 for _ in open(sys.argv[1], "rb").read())
print(f"\nchanged records {changed / 1e6:.3f} MB, index {index / 1e6:.3f} MB: "
      f"the goal for an update by the changed members is <= {1.1 * (changed + index) / 1e6:.3f} MB served")
PY
