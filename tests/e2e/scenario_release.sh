# Whole runs of the Windows build against a published sample release, served by nginx with the
# production configuration and by the distribution test server.

sha256() { sha256sum "$1" | cut -d' ' -f1; }

release_suite() {
  local kind=$1
  local dir=$WORK/$kind
  echo "  [served by $kind]"
  local appdata="$dir/Иван Петров/AppData/Roaming" data
  data=$appdata/.kestrova
  publish "$dir/r1" 1.0.0
  serve_tree "$kind" "$dir/r1/tree" || { fail "$kind: the release is served"; return; }

  # First install from zip, under a data directory with Cyrillic letters and a blank. Wine
  # traces the texts the splash draws and the program's waits, so the last frame can be read
  # against the pause of Close (splash_trace.py). The window itself is no mark: the process may
  # end while the window thread is still hiding it.
  "$WINE64" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /f \
    /d "user32.DrawTextW;$(splash_trace_waits)" >/dev/null 2>&1
  WINEDEBUG=-all,+pid,+relay run_bootstrapper "$dir/run1" "$appdata"
  "$WINE64" reg delete 'HKCU\Software\Wine\Debug' /v RelayInclude /f >/dev/null 2>&1
  local out=$dir/run1/out.txt
  check_eq "$kind: first install exits 0" "$RC" 0
  for line in "» Проверка обновлений..." "» Загрузка игрового клиента Kestrova..." \
              "» Распаковка компонентов лаунчера..." "» Запуск Kestrova Launcher..."; do
    check_contains "$kind: first install prints '$line'" "$out" "$line"
  done
  check "$kind: no offline note while online" bash -c "! grep -q 'автономном' '$out'"
  check "$kind: core\\kestrova.exe installed" cmp -s "$dir/r1/core-src/kestrova.exe" "$data/core/kestrova.exe"
  check "$kind: core\\resources\\app.asar installed" cmp -s "$dir/r1/core-src/resources/app.asar" "$data/core/resources/app.asar"
  check_eq "$kind: version marker" "$(cat "$data/core_version.txt")" "1.0.0"
  check_eq "$kind: core hash marker" "$(cat "$data/core_hash.txt")" "$(sha256 "$dir/r1/tree/dist/launcher/kestrova-core.zip")"
  check_eq "$kind: asar hash marker" "$(cat "$data/asar_hash.txt")" "$(sha256 "$dir/r1/tree/dist/launcher/app.asar")"
  check "$kind: the download file is gone" test ! -e "$data/core_download.zip"
  wait_for "$data/core/launcher_runs.txt" 30
  check_eq "$kind: the launcher ran once" "$(launcher_runs "$data")" 1
  check_contains "$kind: the launcher ran in core, without arguments" "$data/core/launcher_runs.txt" "\\.kestrova\\core args=0"
  check "$kind: the splash drew 100 % and its last status before Close paused" \
    /usr/bin/python3 "$ROOT/tests/e2e/splash_trace.py" "$dir/run1/err.txt" "100%" "✦ Благословение Кристалла получено! ✦" 60

  # A second start finds the core current.
  run_bootstrapper "$dir/run2" "$appdata"
  check "$kind: second start downloads nothing" bash -c "! grep -q 'Загрузка\\|Распаковка\\|MB)' '$dir/run2/out.txt'"
  wait_for_runs "$data" 2
  check_eq "$kind: second start runs the launcher again" "$(launcher_runs "$data")" 2

  # The fast path: the same version with another app.asar.
  local app2=$dir/app2
  cp -r "$ROOT/sample/app" "$app2"
  echo "// fixed in 1.0.0-1" >>"$app2/main.js"
  publish "$dir/r2" 1.0.0 zip "$app2"
  serve_tree "$kind" "$dir/r2/tree"
  run_bootstrapper "$dir/run3" "$appdata"
  wait_for_runs "$data" 3
  check_contains "$kind: fast path line" "$dir/run3/out.txt" "» Быстрое обновление ядра (app.asar)..."
  check "$kind: fast path does not download the core" bash -c "! grep -q 'Загрузка игрового клиента' '$dir/run3/out.txt'"
  check "$kind: fast path replaced app.asar" cmp -s "$dir/r2/tree/dist/launcher/app.asar" "$data/core/resources/app.asar"
  check_eq "$kind: fast path asar marker" "$(cat "$data/asar_hash.txt")" "$(sha256 "$dir/r2/tree/dist/launcher/app.asar")"
  check_eq "$kind: fast path keeps the core hash marker" "$(cat "$data/core_hash.txt")" "$(sha256 "$dir/r1/tree/dist/launcher/kestrova-core.zip")"
  check "$kind: no app.asar.tmp left" test ! -e "$data/core/resources/app.asar.tmp"

  # A new version while a program of the core still runs: its file is set aside, and the
  # set-aside copy is removed by the cleanup of a later start.
  local extra=$dir/extra
  mkdir -p "$extra/resources"
  cp "$B/tests/argdump.exe" "$extra/crash_reporter.exe"
  # A large file that stays the same in the next release: the update after takes only what
  # changed.
  head -c 3000000 /dev/urandom >"$extra/resources/big.pak"
  KESTROVA_SAMPLE_EXTRA=$extra publish "$dir/r3" 1.1.0
  serve_tree "$kind" "$dir/r3/tree"
  run_bootstrapper "$dir/run4" "$appdata"
  wait_for_runs "$data" 4
  check_eq "$kind: 1.1.0 installed" "$(cat "$data/core_version.txt")" "1.1.0"
  rm -f "$data/core/argdump.txt"
  "$WINE64" "$data/core/crash_reporter.exe" sleep >/dev/null 2>&1 &
  local holder=$!
  wait_for "$data/core/argdump.txt" 20
  echo "// 1.2.0" >>"$app2/main.js"
  # The running program's file changes too (bytes after its image), or the update, which takes
  # only what changed, would leave it alone.
  local extra2=$dir/extra2
  cp -r "$extra" "$extra2"
  printf 'a new build of the crash reporter' >>"$extra2/crash_reporter.exe"
  KESTROVA_SAMPLE_EXTRA=$extra2 publish "$dir/r4" 1.2.0 zip "$app2"
  serve_tree "$kind" "$dir/r4/tree"
  run_bootstrapper "$dir/run5" "$appdata"
  wait_for_runs "$data" 5
  check_eq "$kind: 1.2.0 installed while a core program runs" "$(cat "$data/core_version.txt")" "1.2.0"
  check "$kind: the running program's file was set aside" bash -c "ls '$data/core' | grep -q '^crash_reporter.exe.old_'"
  check "$kind: its place holds the new file" cmp -s "$extra2/crash_reporter.exe" "$data/core/crash_reporter.exe"
  # Only the changed members came: the member index, then their records, and the progress
  # counted those bytes, not the archive's.
  check_contains "$kind: the update fetched the member index" "$dir/run5/out.txt" "[Kestrova Core (index)]"
  check "$kind: the update did not fall back to the whole archive" \
    bash -c "! grep -q 'обновление только изменённых файлов не удалось' '$dir/run5/out.txt'"
  local fetched archive_mb
  fetched=$(grep -ao '\[Kestrova Core\] [0-9.]*% ([0-9.]* / [0-9.]* MB)' "$dir/run5/out.txt" | tail -1 | sed -E 's|.*/ ([0-9.]*) MB.*|\1|')
  archive_mb=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1048576)" "$dir/r4/tree/dist/launcher/kestrova-core.zip")
  check "$kind: the update fetched $fetched of $archive_mb MB" python3 -c "import sys; sys.exit(not 0 < float('$fetched') < float('$archive_mb') / 2)"
  check "$kind: big.pak, unchanged, is the same file" cmp -s "$extra/resources/big.pak" "$data/core/resources/big.pak"
  pkill -f 'crash_reporter.exe' 2>/dev/null
  wait "$holder" 2>/dev/null
  # The walk leaves a set-aside copy of the last few seconds alone (it may be this run's own):
  # the next start comes a little later.
  sleep 11
  run_bootstrapper "$dir/run6" "$appdata"
  wait_for_runs "$data" 6
  check "$kind: the next start removes the set-aside copy" bash -c "! ls '$data/core' | grep -q 'old_'"

  # Offline with a core: the note, and the installed launcher starts. Every earlier start has
  # been waited for: a launcher records its start after the bootstrapper has quit, so a count
  # read too early would be short by one.
  stop_tree
  local runs
  runs=$(launcher_runs "$data")
  check_eq "$kind: every online start ran the launcher" "$runs" 6
  run_bootstrapper "$dir/run7" "$appdata"
  check_contains "$kind: offline note" "$dir/run7/out.txt" "Примечание: работа в автономном режиме ("
  wait_for_runs "$data" $((runs + 1))
  check_eq "$kind: offline start runs the installed launcher" "$(launcher_runs "$data")" $((runs + 1))
  check_eq "$kind: offline start exits 0" "$RC" 0

  # A core file cut short is never started: offline, the box says the core is damaged.
  cp "$data/core/kestrova.exe" "$dir/kestrova.exe.saved"
  echo "not a program" >"$data/core/kestrova.exe"
  run_bootstrapper "$dir/run8d" "$appdata"
  check_contains "$kind: a damaged core is reported" "$dir/run8d/out.txt" "ядро лаунчера повреждено"
  check_eq "$kind: a damaged core is not started" "$(launcher_runs "$data")" $((runs + 1))

  # A launcher executable that cannot be started (at its recorded size): F3.
  head -c "$(stat -c %s "$dir/kestrova.exe.saved")" /dev/zero >"$data/core/kestrova.exe"
  run_bootstrapper "$dir/run8" "$appdata"
  check_contains "$kind: F3 line" "$dir/run8/out.txt" "[Ошибка старта] Ошибка запуска процесса лаунчера: "
  check_contains "$kind: F3 box" "$dir/run8/boxes.txt" "Ошибка старта"
  check_eq "$kind: F3 exits 0" "$RC" 0

  # Offline without a core: F2.
  run_bootstrapper "$dir/run9" "$dir/empty"
  check_contains "$kind: F2 line" "$dir/run9/out.txt" \
    "[Ошибка клиента] Не удалось подготовить клиент Kestrova: не удалось подготовить ядро лаунчера: ошибка загрузки ядра лаунчера: "
  check_contains "$kind: F2 box" "$dir/run9/boxes.txt" "Ошибка клиента"
  check_eq "$kind: F2 exits 0" "$RC" 0

  # First install from tar.gz.
  publish "$dir/r5" 2.0.0 tar.gz
  serve_tree "$kind" "$dir/r5/tree"
  run_bootstrapper "$dir/run10" "$dir/targz"
  check "$kind: tar.gz install" cmp -s "$dir/r5/core-src/kestrova.exe" "$dir/targz/.kestrova/core/kestrova.exe"
  check_eq "$kind: tar.gz core hash marker" "$(cat "$dir/targz/.kestrova/core_hash.txt")" "$(sha256 "$dir/r5/tree/dist/launcher/kestrova-core.tar.gz")"
  check "$kind: no tar.gz download file left" test ! -e "$dir/targz/.kestrova/core_download.tar.gz"
  stop_tree
}

# The wait functions splash_trace.py reads a pause from, as RelayInclude names them.
splash_trace_waits() {
  local fn out=""
  for fn in Sleep SleepEx WaitForSingleObject WaitForSingleObjectEx; do
    out+="KERNEL32.$fn;KERNELBASE.$fn;"
  done
  printf '%s' "${out%;}"
}

wait_for_runs() {
  local i
  for i in $(seq 1 300); do [ "$(launcher_runs "$1")" -ge "$2" ] && return 0; sleep 0.1; done
}

release_suite nginx
release_suite distserver
stop_tree
