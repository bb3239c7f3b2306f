# The publishing tool and the release checker against nginx with the production locations.

pub=$WORK/publish
publish "$pub/r" 1.0.0 tar.gz
check "publish: the tree holds every file" bash -c "cd '$pub/r/tree' && test -f api/updater/check -a -f dist/launcher/kestrova-core.zip -a -f dist/launcher/kestrova-core.tar.gz -a -f dist/launcher/app.asar -a -f dist/launcher/latest.yml -a -f dist/launcher/kestrova.exe"
check_contains "publish: the answer names the tar.gz archive" "$pub/r/tree/api/updater/check" "$RELEASE_BASE/dist/launcher/kestrova-core.tar.gz"
# The installer queues members in archive order: the largest comes first in both formats,
# here a member whose name sorts last.
mkdir -p "$pub/extra"
head -c 2000000 /dev/urandom >"$pub/extra/zz-large.bin"
KESTROVA_SAMPLE_EXTRA=$pub/extra publish "$pub/order" 1.0.0 tar.gz
check "publish: members are packed largest first" python3 -c "
import sys, tarfile, zipfile
z = [(i.filename, i.file_size) for i in zipfile.ZipFile(sys.argv[1]).infolist()]
t = [(m.name, m.size) for m in tarfile.open(sys.argv[2]).getmembers() if m.isfile()]
for members in (z, t):
    sizes = [size for _, size in members]
    if members[0][0] != 'zz-large.bin' or sizes != sorted(sizes, reverse=True):
        sys.exit(f'not largest first: {members}')
" "$pub/order/tree/dist/launcher/kestrova-core.zip" "$pub/order/tree/dist/launcher/kestrova-core.tar.gz"
publish "$pub/again" 1.0.0 tar.gz
check "publish: archives are deterministic" bash -c "cmp -s '$pub/r/tree/dist/launcher/kestrova-core.zip' '$pub/again/tree/dist/launcher/kestrova-core.zip' && cmp -s '$pub/r/tree/dist/launcher/kestrova-core.tar.gz' '$pub/again/tree/dist/launcher/kestrova-core.tar.gz'"

mkdir -p "$pub/nocore/resources"
python3 "$ROOT/tools/publish/publish.py" build --core "$pub/nocore" --bootstrapper "$KESTROVA_EXE" \
  --base-url "$RELEASE_BASE" --version 1 --out "$pub/x" 2>"$pub/err1.txt"
check_contains "publish: a core without kestrova.exe is refused" "$pub/err1.txt" "has no kestrova.exe"
cp "$pub/r/core-src/kestrova.exe" "$pub/nocore/"
python3 "$ROOT/tools/publish/publish.py" build --core "$pub/nocore" --bootstrapper "$KESTROVA_EXE" \
  --base-url "$RELEASE_BASE" --version 1 --out "$pub/x" 2>"$pub/err2.txt"
check_contains "publish: a core without app.asar is refused" "$pub/err2.txt" "has no resources/app.asar"

serve_tree nginx "$pub/r/tree"
python3 "$ROOT/tools/publish/publish.py" check "$RELEASE_BASE" >"$pub/check1.txt" 2>&1
check_eq "release check passes on a good release" "$?" 0
check_contains "release check: byte range" "$pub/check1.txt" "byte range 0-"
# A build signed (changed) after publishing no longer matches latest.yml.
printf 'signature' >>"$pub/r/tree/dist/launcher/kestrova.exe"
python3 "$ROOT/tools/publish/publish.py" check "$RELEASE_BASE" >"$pub/check2.txt" 2>&1
check_eq "release check fails after the build changed" "$?" 1
check_contains "release check names the mismatch" "$pub/check2.txt" "FAIL latest.yml sha512"
stop_tree
