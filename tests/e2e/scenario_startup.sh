# The entry point and the start of the run sequence, on the real executable.

out=$WORK/version
mkdir -p "$out/appdata"
run_bootstrapper "$out" "$out/appdata" --version extra
check_eq "version query exits 0" "$RC" 0
check_eq "version line exactly" "$(od -An -c "$out/out.txt" | tr -s ' ')" \
  "$(printf 'Kestrova Bootstrapper v4.7.1 (built 2026-12-04T16:13:29Z)\n' | od -An -c | tr -s ' ')"
check "version query creates no data directory" test ! -e "$out/appdata/.kestrova"
check_eq "version query shows no box" "$(cat "$out/boxes.txt")" ""

i=0
for arg in -version --v VERSION /version; do
  i=$((i + 1))
  out=$WORK/normal$i
  mkdir -p "$out/appdata"
  run_bootstrapper "$out" "$out/appdata" "$arg"
  check "'$arg' starts a normal run (data directory created)" test -d "$out/appdata/.kestrova"
  check_contains "'$arg' writes the banner" "$out/out.txt" "KESTROVA MODERN LAUNCHER (v4.7.1)"
  check_eq "'$arg' exits 0" "$RC" 0
done

out=$WORK/cyrillic
appdata="$out/Иван Петров/AppData/Roaming"
run_bootstrapper "$out" "$appdata"
check "APPDATA with Cyrillic letters and a blank: .kestrova created there" test -d "$appdata/.kestrova"
check_contains "the console line reaches a redirected file as UTF-8" "$out/out.txt" "» Проверка обновлений..."

out=$WORK/f1
mkdir -p "$out/appdata"
echo "in the way" >"$out/appdata/.kestrova"
run_bootstrapper "$out" "$out/appdata"
check_eq "F1 exits 0" "$RC" 0
check_contains "F1 console line" "$out/out.txt" "[Ошибка запуска] Не удалось создать рабочую директорию: "
check_contains "F1 message box shown and closed" "$out/boxes.txt" "Ошибка запуска"
check "F1 leaves the file alone" grep -q "in the way" "$out/appdata/.kestrova"
