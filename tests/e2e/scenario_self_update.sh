# The self-update hand-over on the real executable, run from a folder of its own (a copy), so
# that the build under test is never replaced.

# su_setup NAME BOOTSTRAPPER: a copy of the build in WORK/NAME/bin and a release that
# publishes BOOTSTRAPPER as the current build.
su_setup() {
  SU=$WORK/$1
  mkdir -p "$SU/bin"
  cp "$KESTROVA_EXE" "$SU/bin/kestrova.exe"
  KESTROVA_SAMPLE_BOOTSTRAPPER=$2 publish "$SU/r" 1.0.0
}

su_run() {
  local saved=$KESTROVA_EXE
  KESTROVA_EXE=$SU/bin/kestrova.exe
  run_bootstrapper "$SU/run" "$SU/appdata" "$@"
  KESTROVA_EXE=$saved
}

# A published build of another size is downloaded, swapped in and started with our arguments.
# The published "build" here is the argdump helper, which records what it was started with; it
# carries the answer to the version query that the self-update asks before the swap
# (tests/helpers/version_answer.h), the version publish.py gives a build without a stamp.
handover=$WORK/handover.exe
cp "$B/tests/argdump.exe" "$handover"
printf '\nkestrova-test-version-answer:4.7.1\n' >>"$handover"
su_setup handover "$handover"
serve_tree distserver "$SU/r/tree"
su_run one "with blank" 'say "hi"'
check_eq "hand-over: the old process exits 0" "$RC" 0
if wait_for "$SU/bin/argdump.txt" 20; then
  check_eq "hand-over: the new build got the arguments in order" \
    "$(grep '^arg=' "$SU/bin/argdump.txt" | tr -d '\r' | paste -sd'|')" 'arg=one|arg=with blank|arg=say "hi"'
  check_contains "hand-over: started in its own directory" "$SU/bin/argdump.txt" "cwd=$(winpath "$SU/bin")"
else
  fail "hand-over: the new build was started"
fi
check "hand-over: the new build is in place" cmp -s "$handover" "$SU/bin/kestrova.exe"
check "hand-over: the old build is set aside" bash -c "cmp -s '$KESTROVA_EXE' \"\$(ls -d '$SU/bin/kestrova.exe.old_'* | head -1)\""
check "hand-over: no .new left" test ! -e "$SU/bin/kestrova.exe.new"
check "hand-over: the installed copy is refreshed" cmp -s "$handover" "$SU/appdata/.kestrova/kestrova.exe"

# A real new build (the same program, padded to another size) finishes the run after the hand-over.
padded=$WORK/padded.exe
cp "$KESTROVA_EXE" "$padded"
head -c 4096 /dev/zero >>"$padded"
su_setup real "$padded"
serve_tree distserver "$SU/r/tree"
su_run
check "real hand-over: the new build is in place" cmp -s "$padded" "$SU/bin/kestrova.exe"
wait_for "$SU/appdata/.kestrova/core/launcher_runs.txt" 30
check_eq "real hand-over: the new build started the launcher" "$(launcher_runs "$SU/appdata/.kestrova")" 1

# A digest that does not match (a well-formed SHA-512 of other bytes): nothing is swapped, no
# .new is left, the old build runs on.
su_setup mismatch "$padded"
sed -i "s|^\( *sha512: \).*|\1$(head -c 64 /dev/zero | base64 -w0)|" "$SU/r/tree/dist/launcher/latest.yml"
serve_tree nginx "$SU/r/tree"
su_run
check "digest mismatch: the running build stays" cmp -s "$KESTROVA_EXE" "$SU/bin/kestrova.exe"
check_eq "digest mismatch: no .new and no set-aside copy" "$(ls "$SU/bin")" "kestrova.exe"
wait_for "$SU/appdata/.kestrova/core/launcher_runs.txt" 30
check_eq "digest mismatch: the run goes on and starts the launcher" "$(launcher_runs "$SU/appdata/.kestrova")" 1
check "digest mismatch: the build was downloaded" grep -q 'GET /dist/launcher/kestrova.exe' "$NGINX_PREFIX/logs/access.log"

# A published build that cannot run (random bytes, its digest matching, as when latest.yml is
# made from a damaged upload), and one that says it is another version than latest.yml names:
# neither replaces the player's build, a note says why, and the run goes on to the launcher.
random=$WORK/random.exe
head -c 300000 /dev/urandom >"$random"
for bad in random version; do
  if [ "$bad" = random ]; then su_setup "bad-$bad" "$random"; else su_setup "bad-$bad" "$padded"; fi
  [ "$bad" = version ] && sed -i 's|^version: .*|version: 4.7.9|' "$SU/r/tree/dist/launcher/latest.yml"
  serve_tree nginx "$SU/r/tree"
  su_run
  check "$bad build: the running build stays" cmp -s "$KESTROVA_EXE" "$SU/bin/kestrova.exe"
  check_eq "$bad build: no .new and no set-aside copy" "$(ls "$SU/bin")" "kestrova.exe"
  check "$bad build: it was downloaded" grep -q 'GET /dist/launcher/kestrova.exe' "$NGINX_PREFIX/logs/access.log"
  check_contains "$bad build: a note says why" "$SU/run/out.txt" "Примечание: обновление загрузчика пропущено (новая сборка"
  check "$bad build: the installed copy is the running build" cmp -s "$KESTROVA_EXE" "$SU/appdata/.kestrova/kestrova.exe"
  wait_for "$SU/appdata/.kestrova/core/launcher_runs.txt" 30
  check_eq "$bad build: the run goes on and starts the launcher" "$(launcher_runs "$SU/appdata/.kestrova")" 1
done

# The published build has the running file's size: no download at all.
su_setup same "$KESTROVA_EXE"
serve_tree nginx "$SU/r/tree"
su_run
check "same size: the manifest is read" grep -q 'GET /dist/launcher/latest.yml' "$NGINX_PREFIX/logs/access.log"
check "same size: the build is not downloaded" bash -c "! grep -q 'GET /dist/launcher/kestrova.exe' '$NGINX_PREFIX/logs/access.log'"

# A redirect to a second host (the test server's "cdn" listener, under the name localhost).
su_setup redirect "$KESTROVA_EXE"
serve_tree distserver "$SU/r/tree"
python3 - "$SU/r/tree/api/updater/check" <<'PY'
import json, sys
p = sys.argv[1]
a = json.load(open(p))
a["launcherUrl"] = a["launcherUrl"].replace("/dist/", "/_f/goto=cdn,host=localhost/dist/")
json.dump(a, open(p, "w"))
PY
su_run
check "redirect to a second host: the core is installed" cmp -s "$SU/r/core-src/kestrova.exe" "$SU/appdata/.kestrova/core/kestrova.exe"
stop_tree
