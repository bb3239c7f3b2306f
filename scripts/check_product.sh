#!/usr/bin/env bash
# The product is a PE32 i386 GUI executable that imports from system DLLs only.
set -euo pipefail
exe=$1
dump=$(i686-w64-mingw32-objdump -p "$exe")
fail=0
check() { if grep -qE "$2" <<<"$dump"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
check "PE32 (not PE32+)" '^Magic[[:space:]]+010b'
check "i386 machine" 'file format pei-i386'
check "GUI subsystem" '^Subsystem[[:space:]]+00000002'
allowed='^(KERNEL32|USER32|GDI32|SHELL32|ADVAPI32|msvcrt|WINHTTP|BCRYPT|WS2_32|CRYPT32|OLE32|SHLWAPI|NTDLL|api-ms-win-[a-z0-9-]+)\.dll$'
while read -r dll; do
  if grep -qiE "$allowed" <<<"$dll"; then echo "ok: imports $dll"; else echo "FAIL: imports $dll, not a system DLL"; fail=1; fi
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
# Icon, version record and manifest; and the artwork files are what their script draws.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
/usr/bin/python3 "$here/check_resources.py" "$exe" || fail=1
/usr/bin/python3 "$here/../resources/make_art.py" --check || fail=1
exit $fail
