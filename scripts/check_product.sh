#!/usr/bin/env bash
# The product is a PE32 i386 GUI executable that imports only KnownDLLs, nothing newer than
# Windows 7, and exactly the reviewed list of functions.
set -euo pipefail
exe=$1
dump=$(i686-w64-mingw32-objdump -p "$exe")
fail=0
check() { if grep -qE "$2" <<<"$dump"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
check "PE32 (not PE32+)" '^Magic[[:space:]]+010b'
check "i386 machine" 'file format pei-i386'
check "GUI subsystem" '^Subsystem[[:space:]]+00000002'
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bash "$here/check_imports.sh" "$exe" "$here/product_imports.txt" || fail=1
# Icon, version record and manifest; and the artwork files are what their script draws.
/usr/bin/python3 "$here/check_resources.py" "$exe" || fail=1
/usr/bin/python3 "$here/../resources/make_art.py" --check || fail=1
exit $fail
