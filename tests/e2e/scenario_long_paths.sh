# Long paths and links in the data directory: a core whose deepest file lies past 300
# characters is installed whole, and the cleanup walk neither enters a link that leads out of
# the data directory nor removes anything behind one (Wine shows a host symbolic link as a
# reparse point, as Windows shows a junction).

dir=$WORK/long
# An APPDATA of about 200 characters, so that the launcher itself stays under MAX_PATH while
# the deepest core file passes 300.
appdata=$dir/$(printf 'profile%.0s' $(seq 1 12))/$(printf 'Иван%.0s' $(seq 1 10))/AppData/Roaming
data=$appdata/.kestrova
extra=$dir/extra
deep=resources/app/node_modules/@kestrova-vendor/$(printf 'package%.0s' $(seq 1 8))/lib/$(printf 'nested%.0s' $(seq 1 6))/dist
mkdir -p "$extra/$deep" "$appdata"
echo "deep module" >"$extra/$deep/index.js"
core_rel="core/$deep/index.js"
winlen=$(printf '%s' "$(winpath "$data/$core_rel")" | wc -m)
check "the deepest core file path passes 300 characters ($winlen)" test "$winlen" -gt 300

KESTROVA_SAMPLE_EXTRA=$extra publish "$dir/r1" 1.0.0
serve_tree distserver "$dir/r1/tree" || fail "the release is served"

# Links inside the data directory that lead out of it, to files named like leftovers.
outside=$dir/outside
mkdir -p "$outside/sub" "$data/core"
for f in notes.old_1 settings.tmp sub/deep.tmp keep.txt; do echo theirs >"$outside/$f"; done
echo theirs >"$outside/core_download.zip"
touch -d '5 hours ago' "$outside/core_download.zip"
ln -s "$outside" "$data/core/linked"
ln -s "$outside" "$data/linked.tmp"
# No file link: Wine 8 shows a host link to a file as a plain file (no reparse point), so
# nothing on the Win32 side can tell it apart; the native tests cover file links.

run_bootstrapper "$dir/run1" "$appdata"
check_eq "long paths: exits 0" "$RC" 0
check_contains "long paths: the launcher is started" "$dir/run1/out.txt" "» Запуск Kestrova Launcher..."
check "long paths: the deepest file arrived" cmp -s "$extra/$deep/index.js" "$data/$core_rel"
check "long paths: the launcher arrived" cmp -s "$dir/r1/core-src/kestrova.exe" "$data/core/kestrova.exe"
check_eq "long paths: version marker" "$(cat "$data/core_version.txt" 2>/dev/null)" "1.0.0"
wait_for "$data/core/launcher_runs.txt" 30
check_eq "long paths: the launcher ran" "$(launcher_runs "$data")" 1

# The cleanup walk runs in the background; a leftover beside the deep file shows that it went
# through the long directories, and links are looked at only once it has.
echo left >"$data/core/$deep/stale.tmp"
# A leftover of an earlier day: the walk leaves files younger than the run's start alone.
touch -d '1 hour ago' "$data/core/$deep/stale.tmp"
run_bootstrapper "$dir/run2" "$appdata"
for i in $(seq 1 50); do [ ! -e "$data/core/$deep/stale.tmp" ] && break; sleep 0.1; done
check "walk: a leftover past 300 characters is removed" test ! -e "$data/core/$deep/stale.tmp"
for f in notes.old_1 settings.tmp sub/deep.tmp keep.txt core_download.zip; do
  check "walk: $f behind a link is left alone" test -e "$outside/$f"
done
check "walk: a link with another name stays" test -L "$data/core/linked"
# Windows removes a link named like a leftover as a link (the native tests show it); Wine opens
# the target of a host link even when asked for the link itself, so there the link stays, and
# what matters is that nothing behind it went.
check "walk: a directory link named like a leftover is gone or still leads to the intact target" \
  test ! -e "$data/linked.tmp" -o -e "$data/linked.tmp/keep.txt"
stop_tree
