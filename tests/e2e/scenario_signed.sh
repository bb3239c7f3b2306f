# Signed releases on a build with the test-only release key (preset win64-signed, the
# bootstrapper alone): a signed release installs and self-updates; an unsigned, tampered or
# wrongly signed one leaves the installed core running and installs nothing.

SIGNED_EXE=$ROOT/build/win64-signed/bootstrapper/kestrova.exe
SIGNING=$ROOT/tests/fixtures/signing
if [ ! -e "$SIGNED_EXE" ]; then
  fail "signed: the keyed build exists (bash scripts/build.sh win64-signed)"
  return
fi

# sg_publish DIR VERSION KEY [BOOTSTRAPPER]: the sample release, signed with KEY ("" unsigned).
sg_publish() {
  KESTROVA_SAMPLE_SIGNING_KEY=$3 KESTROVA_SAMPLE_BOOTSTRAPPER=${4:-$SIGNED_EXE} publish "$1" "$2"
}
# sg_run DIR [APPDATA]: the keyed build, run from a copy of its own in DIR/bin, on the data
# directory WORK/appdata (or APPDATA).
sg_run() {
  local saved=$KESTROVA_EXE
  KESTROVA_EXE=$1/bin/kestrova.exe
  mkdir -p "$1/bin"
  [ -e "$KESTROVA_EXE" ] || cp "$SIGNED_EXE" "$KESTROVA_EXE"
  run_bootstrapper "$1/run" "${2:-$WORK/appdata}"
  KESTROVA_EXE=$saved
}
# sg_stamp SRC DST VERSION [PAD]: a copy of a build that says it is VERSION (at most as long as
# 4.7.1; a shorter one ends in NULs), padded with PAD zero bytes (4096) so that its size differs.
sg_stamp() {
  python3 - "$1" "$2" "$3" "${4:-4096}" <<'PY'
import sys
src, dst, version, pad = sys.argv[1:]
data = open(src, "rb").read()
old = b"kestrova-bootstrapper-version:4.7.1\0"
# (a debug build holds the text twice: in its data and in its debug information)
assert data.count(old) >= 1, "the keyed build is not version 4.7.1"
assert len(version) <= 5, "the version must fit where 4.7.1 stands"
new = old[:-6] + version.encode().ljust(5, b"\0") + b"\0"
open(dst, "wb").write(data.replace(old, new) + b"\0" * int(pad))
PY
}
# sg_resign TREE EXPIRES: signs the tree's answer again with the test key, expiring at EXPIRES.
sg_resign() {
  ( cd "$ROOT" && python3 - "$1/api/updater/check" "$2" "$SIGNING/test-only-release-key-1.pem" <<'PY'
import json, sys
sys.path.insert(0, "tools/publish")
import release_signing
path, expires, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
a = json.load(open(path))
a["expires"] = expires
a.pop("signature", None)
a["signature"] = release_signing.sign(release_signing.load_private_key(key), release_signing.update_text(a))
if release_signing.has_index(a):
    a["indexSignature"] = release_signing.sign(release_signing.load_private_key(key), release_signing.update_text_v3(a))
json.dump(a, open(path, "w"))
PY
  )
}
sg_runs_reach() {
  local i
  for i in $(seq 1 300); do [ "$(launcher_runs "$WORK/appdata/.kestrova")" -ge "$1" ] && return 0; sleep 0.1; done
  return 1
}
data=$WORK/appdata/.kestrova

# keygen: the private key is owner-only whatever the umask, and is never overwritten.
(umask 000; python3 "$ROOT/tools/publish/publish.py" keygen "$WORK/new.pem" >"$WORK/keygen.txt")
check_eq "keygen: the private key is owner-only" "$(stat -c %a "$WORK/new.pem")" 600
check_contains "keygen: prints the build setting" "$WORK/keygen.txt" "KESTROVA_RELEASE_KEYS=$(cat "$WORK/new.pem.pub")"
check "keygen: an existing key is kept" bash -c "! python3 '$ROOT/tools/publish/publish.py' keygen '$WORK/new.pem' 2>/dev/null"

# From an empty data directory: with no verified answer nothing is downloaded, whatever sits at
# the default address (here an unsigned core); the run ends with the error box.
for bad in unsigned 404; do
  dir=$WORK/first-$bad
  sg_publish "$dir/r" 1.0.0 ""
  [ "$bad" = 404 ] && rm "$dir/r/tree/api/updater/check"
  serve_tree nginx "$dir/r/tree"
  sg_run "$dir" "$dir/appdata"
  check_contains "first install, $bad: the error box" "$dir/run/boxes.txt" "Ошибка клиента"
  check_contains "first install, $bad: it says why" "$dir/run/out.txt" "не удалось получить подписанный выпуск"
  check "first install, $bad: nothing is downloaded" bash -c "! grep -q 'GET /dist/launcher/\(kestrova-core\|app.asar\|kestrova.exe\)' '$NGINX_PREFIX/logs/access.log'"
  check "first install, $bad: no core" test ! -e "$dir/appdata/.kestrova/core/kestrova.exe"
done

# A release signed with the build's key installs.
sg_publish "$WORK/r1" 1.0.0 "$SIGNING/test-only-release-key-1.pem"
serve_tree nginx "$WORK/r1/tree"
check "signed: publish.py check verifies both signatures" \
  python3 "$ROOT/tools/publish/publish.py" check "$RELEASE_BASE" --public-key "$(cat "$SIGNING/test-only-release-key-1.pem.pub")"
check "signed: publish.py check refuses another key" \
  bash -c "! python3 '$ROOT/tools/publish/publish.py' check '$RELEASE_BASE' --public-key '$(cat "$SIGNING/test-only-release-key-2.pem.pub")' >/dev/null"
sg_run "$WORK/install"
check "signed: no offline note" bash -c "! grep -q 'автономном' '$WORK/install/run/out.txt'"
check "signed: the core is installed" cmp -s "$WORK/r1/core-src/kestrova.exe" "$data/core/kestrova.exe"
check_eq "signed: version marker" "$(cat "$data/core_version.txt" 2>/dev/null)" "1.0.0"
sg_runs_reach 1
check_eq "signed: the launcher ran" "$(launcher_runs "$data")" 1

# sg_refused NAME DIR REASON: serves DIR/r/tree and runs the installed build against it, which
# must refuse the answer (REASON in its offline note), download nothing and start core 1.0.0
# as it is. Counts the launcher's runs in `runs`.
sg_refused() {
  local bad=$1 dir=$2 reason=$3
  serve_tree nginx "$dir/r/tree"
  sg_run "$dir"
  check_contains "$bad: offline note with the reason" "$dir/run/out.txt" "$reason"
  check_eq "$bad: the installed core stays" "$(cat "$data/core_version.txt" 2>/dev/null)" "1.0.0"
  check "$bad: nothing is downloaded" bash -c "! grep -q 'GET /dist/launcher/\(kestrova-core\|app.asar\)' '$NGINX_PREFIX/logs/access.log'"
  runs=$((runs + 1))
  sg_runs_reach "$runs"
  check_eq "$bad: the installed core is started" "$(launcher_runs "$data")" "$runs"
}

# Answers the build must not trust: each leaves core 1.0.0 and starts it; nothing is downloaded.
runs=1
for bad in unsigned tampered wrong-key no-hashes; do
  dir=$WORK/$bad
  case $bad in
    unsigned) sg_publish "$dir/r" 2.0.0 "" ;;
    wrong-key) sg_publish "$dir/r" 2.0.0 "$SIGNING/test-only-release-key-2.pem" ;;
    *) sg_publish "$dir/r" 2.0.0 "$SIGNING/test-only-release-key-1.pem" ;;
  esac
  python3 - "$dir/r/tree/api/updater/check" "$bad" <<'PY'
import json, sys
path, bad = sys.argv[1], sys.argv[2]
a = json.load(open(path))
if bad == "tampered":
    a["launcherVersion"] = "2.0.1"
elif bad == "no-hashes":
    a["launcherHash"] = ""
json.dump(a, open(path, "w"))
PY
  sg_refused "$bad" "$dir" "подпись ответа API не принята"
done

# Rollback and freeze of the core: an older release, signed, sent again; and an answer whose
# signed expiry has passed. Both count as no answer: the installed core is started.
serial=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["releaseSerial"])' "$WORK/r1/tree/api/updater/check")
for bad in older expired; do
  dir=$WORK/$bad
  if [ "$bad" = older ]; then
    KESTROVA_SAMPLE_PUBLISH_ARGS="--release-serial $((serial - 1000))" sg_publish "$dir/r" 0.9.0 "$SIGNING/test-only-release-key-1.pem"
    reason="старше уже принятого $serial"
  else
    KESTROVA_SAMPLE_PUBLISH_ARGS="--release-serial $((serial + 1))" sg_publish "$dir/r" 2.0.0 "$SIGNING/test-only-release-key-1.pem"
    sg_resign "$dir/r/tree" 1796428800
    reason="срок действия ответа истёк 2026-12-05 00:00 UTC"
  fi
  sg_refused "$bad" "$dir" "$reason"
done
check_eq "the accepted serial is kept" "$(cut -d' ' -f1 "$data/release_serial.txt")" "$serial"

# The answer of TREE without its member index: the whole archive is downloaded, as by a build
# that knows no index (the version-2 signature stays valid; without indexSignature nothing of
# the index is taken). The sample release's files are the same in every version, so with its
# index an update would fetch nothing at all from the archive.
sg_without_index() {
  python3 - "$1/api/updater/check" <<'PY'
import json, sys
answer = json.load(open(sys.argv[1]))
for k in ("launcherIndexUrl", "launcherIndexHash", "indexSignature"):
    answer.pop(k, None)
json.dump(answer, open(sys.argv[1], "w"), indent=2)
PY
}

# A genuine newer answer whose archive is damaged (a stale CDN copy, a swapped file of the same
# size): the digest fails three times, and the installed core is started with a note naming the
# failure instead of the error box.
dir=$WORK/damaged-archive
KESTROVA_SAMPLE_PUBLISH_ARGS="--release-serial $((serial + 2))" sg_publish "$dir/r" 2.0.0 "$SIGNING/test-only-release-key-1.pem"
sg_without_index "$dir/r/tree"
archive=$dir/r/tree/dist/launcher/kestrova-core.zip
size=$(stat -c %s "$archive")
head -c "$size" /dev/urandom >"$archive"
serve_tree nginx "$dir/r/tree"
sg_run "$dir"
check_contains "damaged archive: no offline note, a note naming the failure" "$dir/run/out.txt" "запускается установленное ядро (не удалось подготовить ядро лаунчера: контрольная сумма лаунчера не совпадает"
check "damaged archive: no error box" bash -c "! grep -q 'Ошибка' '$dir/run/boxes.txt' 2>/dev/null"
check_eq "damaged archive: three attempts" "$(grep -c 'GET /dist/launcher/kestrova-core.zip' "$NGINX_PREFIX/logs/access.log")" 3
check_eq "damaged archive: the installed core stays" "$(cat "$data/core_version.txt" 2>/dev/null)" "1.0.0"
runs=$((runs + 1))
sg_runs_reach "$runs"
check_eq "damaged archive: the installed core is started" "$(launcher_runs "$data")" "$runs"

# An archive larger than its signed size: announced by nginx (HEAD), or sent without a length by
# the test server; either way nothing past the signed size is fetched or written.
for kind in nginx distserver; do
  dir=$WORK/oversized-$kind
  base=$RELEASE_BASE
  [ "$kind" = distserver ] && base=$RELEASE_BASE/_f/nolength=1
  step=$([ "$kind" = nginx ] && echo 3 || echo 4)
  KESTROVA_SAMPLE_SIGNING_KEY=$SIGNING/test-only-release-key-1.pem KESTROVA_SAMPLE_BOOTSTRAPPER=$SIGNED_EXE \
    KESTROVA_SAMPLE_PUBLISH_ARGS="--release-serial $((serial + step))" \
    bash "$ROOT/scripts/sample_release.sh" "$dir/r" "$base" 2.0.0
  sg_without_index "$dir/r/tree"
  signed=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["launcherSize"])' "$dir/r/tree/api/updater/check")
  head -c $((64 * 1048576)) /dev/zero >"$dir/r/tree/dist/launcher/kestrova-core.zip"
  serve_tree "$kind" "$dir/r/tree"
  sg_run "$dir"
  check_contains "oversized archive, $kind: the note names the signed size" "$dir/run/out.txt" "больше подписанного размера файла ($signed байт)"
  check_eq "oversized archive, $kind: the installed core stays" "$(cat "$data/core_version.txt" 2>/dev/null)" "1.0.0"
  check "oversized archive, $kind: no download file beyond the signed size" \
    bash -c "! find '$data' -maxdepth 1 -name 'core_download*' -size +${signed}c | grep -q ."
  if [ "$kind" = nginx ]; then
    check "oversized archive, nginx: only HEAD requests" bash -c "! grep -q 'GET /dist/launcher/kestrova-core.zip' '$NGINX_PREFIX/logs/access.log'"
  else
    sent=$(curl -s "http://127.0.0.1:$(tree_port http)/_control/requests?path=kestrova-core.zip" |
      python3 -c 'import json,sys; print(sum(r.get("sent", 0) for r in json.load(sys.stdin)))')
    check "oversized archive, distserver: the server sent little of its 64 MiB ($sent bytes)" test "$sent" -lt $((16 * 1048576))
  fi
  runs=$((runs + 1))
  sg_runs_reach "$runs"
  check_eq "oversized archive, $kind: the installed core is started" "$(launcher_runs "$data")" "$runs"
done
stop_tree

# A running pre-release (1-10) and a signed manifest of an older one (1-9, which sorts after
# "10" as text): no self-update.
dir=$WORK/prerelease
mkdir -p "$dir/bin"
sg_stamp "$SIGNED_EXE" "$dir/bin/kestrova.exe" 1-10 4096
sg_stamp "$SIGNED_EXE" "$WORK/prerelease-older.exe" 1-9 8192
cp "$dir/bin/kestrova.exe" "$WORK/prerelease-running.exe"
sg_publish "$dir/r" 1.0.0 "$SIGNING/test-only-release-key-1.pem" "$WORK/prerelease-older.exe"
serve_tree nginx "$dir/r/tree"
sg_run "$dir"
check "pre-release: the running build stays" cmp -s "$WORK/prerelease-running.exe" "$dir/bin/kestrova.exe"
check "pre-release: not downloaded" bash -c "! grep -q 'GET /dist/launcher/kestrova.exe' '$NGINX_PREFIX/logs/access.log'"
check_contains "pre-release: a note says why" "$dir/run/out.txt" "версия 1-9 в latest.yml не новее этой сборки 1-10"
runs=$((runs + 1))
sg_runs_reach "$runs"

# A signed manifest of an older build (4.7.0, another size) does not replace the running 4.7.1.
older=$WORK/older.exe
sg_stamp "$SIGNED_EXE" "$older" 4.7.0
sg_publish "$WORK/r-old" 1.0.0 "$SIGNING/test-only-release-key-1.pem" "$older"
serve_tree nginx "$WORK/r-old/tree"
sg_run "$WORK/boot-older"
check "older build: the running build stays" cmp -s "$SIGNED_EXE" "$WORK/boot-older/bin/kestrova.exe"
check "older build: not downloaded" bash -c "! grep -q 'GET /dist/launcher/kestrova.exe' '$NGINX_PREFIX/logs/access.log'"
check_contains "older build: a note says why" "$WORK/boot-older/run/out.txt" "не новее этой сборки 4.7.1"
runs=$((runs + 1))
sg_runs_reach "$runs"

# A signed self-update: a newer build (the keyed one, stamped 4.7.2 and padded to another size)
# is swapped in and finishes the run.
padded=$WORK/padded.exe
sg_stamp "$SIGNED_EXE" "$padded" 4.7.2
sg_publish "$WORK/r2" 1.0.0 "$SIGNING/test-only-release-key-1.pem" "$padded"
serve_tree nginx "$WORK/r2/tree"
sg_run "$WORK/update"
check "signed self-update: the new build is in place" cmp -s "$padded" "$WORK/update/bin/kestrova.exe"
runs=$((runs + 1))
sg_runs_reach "$runs"
check_eq "signed self-update: the new build started the launcher" "$(launcher_runs "$data")" "$runs"

# The same with the manifest's signature removed, or with another build put in its place
# (size and digest changed to match it): no download, a note, and the run goes on with the
# running build.
other=$WORK/other.exe
cp "$padded" "$other"
head -c 4096 /dev/zero >>"$other"
for bad in unsigned tampered; do
  dir=$WORK/manifest-$bad
  sg_publish "$dir/r" 1.0.0 "$SIGNING/test-only-release-key-1.pem" "$padded"
  if [ "$bad" = unsigned ]; then
    sed -i '/^signature:/d' "$dir/r/tree/dist/launcher/latest.yml"
  else
    cp "$other" "$dir/r/tree/dist/launcher/kestrova.exe"
    sha=$(openssl dgst -sha512 -binary "$other" | base64 -w0)
    sed -i "s|^\( *size: \).*|\1$(stat -c %s "$other")|; s|^\( *sha512: \).*|\1$sha|" "$dir/r/tree/dist/launcher/latest.yml"
  fi
  serve_tree nginx "$dir/r/tree"
  sg_run "$dir"
  check "manifest $bad: the running build stays" cmp -s "$SIGNED_EXE" "$dir/bin/kestrova.exe"
  check_eq "manifest $bad: no .new and no set-aside copy" "$(ls "$dir/bin")" "kestrova.exe"
  check "manifest $bad: the build is not downloaded" bash -c "! grep -q 'GET /dist/launcher/kestrova.exe' '$NGINX_PREFIX/logs/access.log'"
  check_contains "manifest $bad: a note says why" "$dir/run/out.txt" "подпись latest.yml не принята"
  runs=$((runs + 1))
  sg_runs_reach "$runs"
  check_eq "manifest $bad: the run goes on and starts the launcher" "$(launcher_runs "$data")" "$runs"
done
stop_tree
