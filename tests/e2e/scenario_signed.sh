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
# sg_run DIR: the keyed build, run from a copy of its own in DIR/bin, on the data directory
# WORK/appdata.
sg_run() {
  local saved=$KESTROVA_EXE
  KESTROVA_EXE=$1/bin/kestrova.exe
  mkdir -p "$1/bin"
  [ -e "$KESTROVA_EXE" ] || cp "$SIGNED_EXE" "$KESTROVA_EXE"
  run_bootstrapper "$1/run" "$WORK/appdata"
  KESTROVA_EXE=$saved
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
  serve_tree nginx "$dir/r/tree"
  sg_run "$dir"
  check_contains "$bad: offline note with the reason" "$dir/run/out.txt" "подпись ответа API не принята"
  check_eq "$bad: the installed core stays" "$(cat "$data/core_version.txt" 2>/dev/null)" "1.0.0"
  check "$bad: nothing is downloaded" bash -c "! grep -q 'GET /dist/launcher/\(kestrova-core\|app.asar\)' '$NGINX_PREFIX/logs/access.log'"
  runs=$((runs + 1))
  sg_runs_reach "$runs"
  check_eq "$bad: the installed core is started" "$(launcher_runs "$data")" "$runs"
done

# A signed self-update: a new build (the keyed one, padded to another size) is swapped in and
# finishes the run.
padded=$WORK/padded.exe
cp "$SIGNED_EXE" "$padded"
head -c 4096 /dev/zero >>"$padded"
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
