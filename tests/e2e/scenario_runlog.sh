# The run log on the real executable: where the README says, what a failed run leaves in it,
# no credentials, a log that cannot be written, and two runs at once. Nothing serves the base
# address here, so every run ends with the client error.

log_of() { echo "$1/.kestrova/logs/bootstrapper.log"; }

# Every line of the log is a run's first line, a header line or a console line after its time.
log_lines_whole() {
  ! grep -avE '^(=== Kestrova Bootstrapper run [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC ===|  [a-z ]+: .*|\+[0-9]+\.[0-9]{3}s  .*)$' "$1"
}

stop_tree
out=$WORK/failed
appdata="$out/Иван Петров/AppData/Roaming"
mkdir -p "$appdata"
RUN_ENV=("HTTP_PROXY=http://player:hunter2@proxy.invalid:3128" "HTTPS_PROXY=http://player:hunter2@proxy.invalid:3128")
run_bootstrapper "$out" "$appdata"
RUN_ENV=()
log=$(log_of "$appdata")
check_eq "a failed run exits 0" "$RC" 0
check "the log is %APPDATA%\\.kestrova\\logs\\bootstrapper.log" test -f "$log"
check_contains "header: the run's UTC date and time" "$log" "=== Kestrova Bootstrapper run 20"
check_contains "header: version and build time" "$log" "  version: 4.7.1 (built 2026-12-04T16:13:29Z)"
check "header: the Windows version and build, WOW64" grep -qE '^  system: Windows [0-9]+\.[0-9]+ build [0-9]+.*, WOW64: no$' "$log"
check_contains "header: the data directory" "$log" "  data directory: $(winpath "$appdata")\\.kestrova"
check_contains "header: the proxy without its credentials" "$log" \
  "  proxy: http://proxy.invalid:3128 from HTTP_PROXY, not used: the host is this machine"
check_contains "header: the base address" "$log" "  base address: http://127.0.0.1:47180"
check_contains "console lines with their times" "$log" "s  » Проверка обновлений..."
check_contains "the error chain, with codes" "$log" "s  \"Ошибка клиента\": the error and its causes"
check "the error chain ends with the OS error code" grep -qE 'code [1-9][0-9]*\]$' "$log"
check_contains "the error line" "$log" "s  [Ошибка клиента] Не удалось подготовить клиент Kestrova: "
check "no credentials anywhere in the log" bash -c "! grep -aq -e hunter2 -e player '$log'"
check "every line of the log whole" log_lines_whole "$log"
check_eq "the box was shown" "$(head -n1 "$out/boxes.txt")" "Ошибка клиента"

# The version query writes nothing, not even into an existing log.
before=$(md5sum <"$log")
run_bootstrapper "$WORK/version" "$appdata" --version
check_eq "the version query leaves the log alone" "$(md5sum <"$log")" "$before"

# A log held by another program without write sharing, then a read-only one: the run goes on as
# before; the next start writes the log again.
out=$WORK/held
mkdir -p "$out/appdata/.kestrova/logs"
log=$(log_of "$out/appdata")
# One earlier run: nothing to trim, so the held file is only ever opened to append.
held="=== Kestrova Bootstrapper run 2026-01-01 00:00:00 UTC ==="
echo "$held" >"$log"
"$WINE64" "$B/tests/holdfile.exe" "$(winpath "$log")" 30 >/dev/null 2>&1 &
holder=$!
wait_for "$log.held" 20
run_bootstrapper "$out/run" "$out/appdata"
check_eq "held log: the run exits 0" "$RC" 0
check_contains "held log: the run still fails as it would" "$out/run/out.txt" "[Ошибка клиента] Не удалось подготовить клиент Kestrova: "
check_eq "held log: the box is still shown" "$(head -n1 "$out/run/boxes.txt")" "Ошибка клиента"
check_eq "held log: left as it was" "$(cat "$log")" "$held"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
rm -f "$log.held"

chmod a-w "$log"
run_bootstrapper "$out/ro" "$out/appdata"
check_eq "read-only log: the run exits 0" "$RC" 0
check_contains "read-only log: the run still fails as it would" "$out/ro/out.txt" "[Ошибка клиента] Не удалось подготовить клиент Kestrova: "
if [ "$(id -u)" != 0 ]; then
  check_eq "read-only log: left as it was" "$(cat "$log")" "$held"
fi
chmod u+w "$log"
run_bootstrapper "$out/next" "$out/appdata"
check_contains "the next start writes the log again" "$log" "s  [Ошибка клиента] "

# Two runs at once append to one log without tearing each other's lines. Both start the
# installed launcher offline: no box to close, and no installation, which would end the other
# run (it has the launcher's image name).
out=$WORK/twice
mkdir -p "$out/appdata/.kestrova/core/resources"
cp "$B/sample_launcher/kestrova.exe" "$out/appdata/.kestrova/core/kestrova.exe"
echo asar >"$out/appdata/.kestrova/core/resources/app.asar"
(run_bootstrapper "$out/a" "$out/appdata"; echo "$RC" >"$out/a.rc") &
first=$!
run_bootstrapper "$out/b" "$out/appdata"
wait "$first"
check_eq "two runs at once: both exit 0" "$(cat "$out/a.rc") $RC" "0 0"
log=$(log_of "$out/appdata")
check_eq "two runs at once: both in the log" "$(grep -c '^=== Kestrova Bootstrapper run ' "$log")" 2
check_eq "two runs at once: both last lines whole" "$(grep -cE '^\+[0-9.]+s  » Запуск Kestrova Launcher\.\.\.$' "$log")" 2
check "two runs at once: every line whole" log_lines_whole "$log"
