#!/usr/bin/env bash
# The imports of a Windows executable against what Windows 7 SP1 and the DLL search allow:
#   check_imports.sh EXE [REVIEWED]   checks; fails on an imported DLL that is not a KnownDLL
#                                     (known_dlls.txt), on a function Windows 7 lacks
#                                     (windows7_missing.txt), and on any difference from the
#                                     reviewed list REVIEWED, printing it
#   check_imports.sh --list EXE       prints the imports in the reviewed list's form
# A new import is a visible change: review it, then write the list anew with --list.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

list_imports() {
  local objdump=i686-w64-mingw32-objdump
  if x86_64-w64-mingw32-objdump -f "$1" 2>/dev/null | grep -q 'file format pei-x86-64'; then
    objdump=x86_64-w64-mingw32-objdump
  fi
  # "DLL Name: X" opens a DLL's table; each function is a line "vma hint name" under it.
  "$objdump" -p "$1" | awk '
    /^[[:space:]]*DLL Name:/ { dll = tolower($3); next }
    /^[[:space:]]*$/ { dll = "" }
    dll != "" && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+[^[:space:]]+$/ { print dll, $3 }
    dll != "" && /^[[:space:]]+[0-9a-f]+[[:space:]]+<none>/ { print dll, "ordinal:" $2 }
  ' | LC_ALL=C sort -u
}

if [ "${1:-}" = --list ]; then
  list_imports "$2"
  exit 0
fi
exe=$1
reviewed=${2:-}
imports=$(list_imports "$exe")
if [ -z "$imports" ]; then
  echo "FAIL: no imports read from $exe"
  exit 1
fi
names() { sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$1"; }
known=$(names "$here/known_dlls.txt" | tr 'A-Z' 'a-z')
missing=$(names "$here/windows7_missing.txt")
fail=0
for dll in $(cut -d' ' -f1 <<<"$imports" | sort -u); do
  if grep -qxF "$dll" <<<"$known"; then
    echo "ok: imports $dll, a KnownDLL"
  else
    echo "FAIL: imports $dll, not a KnownDLL: load it at run time from the system folder"
    fail=1
  fi
done
while read -r dll fn; do
  if grep -qxF "$fn" <<<"$missing"; then
    echo "FAIL: imports $dll $fn, which Windows 7 lacks: look it up at run time"
    fail=1
  fi
done <<<"$imports"
[ $fail -eq 0 ] && echo "ok: no import that Windows 7 lacks ($(wc -l <<<"$imports") functions)"
if [ -n "$reviewed" ]; then
  if difference=$(diff -u --label reviewed --label actual <(LC_ALL=C sort -u "$reviewed") - <<<"$imports"); then
    echo "ok: imports are the reviewed list $(basename "$reviewed")"
  else
    echo "FAIL: imports differ from the reviewed list $reviewed (+ new, - gone):"
    grep -E '^[-+][^-+]' <<<"$difference" | sed 's/^/  /'
    echo "  review them, then: bash scripts/check_imports.sh --list $exe > $reviewed"
    fail=1
  fi
fi
exit $fail
