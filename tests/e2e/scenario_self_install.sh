# The bootstrapper keeps a copy of itself in the data directory.

out=$WORK/self_install
mkdir -p "$out/appdata"
run_bootstrapper "$out" "$out/appdata"
installed=$out/appdata/.kestrova/kestrova.exe
check "started from elsewhere: the installed copy is written" cmp -s "$KESTROVA_EXE" "$installed"

# Run from the installed copy under a path that differs only in letter case: no copy is made,
# so the running file is neither replaced nor set aside.
inode=$(stat -c %i "$installed")
saved=$KESTROVA_EXE
KESTROVA_EXE=$out/appdata/.KESTROVA/KESTROVA.EXE
run_bootstrapper "$out/again" "$out/appdata"
KESTROVA_EXE=$saved
check_contains "the installed copy ran (banner)" "$out/again/out.txt" "KESTROVA MODERN LAUNCHER"
check_eq "the installed copy is left alone (same file)" "$(stat -c %i "$installed")" "$inode"
check "the installed copy is intact" cmp -s "$KESTROVA_EXE" "$installed"
check_eq "no set-aside copy of the installed exe" "$(ls "$out/appdata/.kestrova" | grep -c 'old_')" 0
