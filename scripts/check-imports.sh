#!/usr/bin/env bash
# Fails when a program imports a DLL that Windows would look for beside the program
# (anything but the system's known DLLs): install runs from download folders.
set -euo pipefail
objdump=$1
exe=$2
known=" advapi32.dll kernel32.dll msvcrt.dll rpcrt4.dll user32.dll gdi32.dll ole32.dll oleaut32.dll shell32.dll shlwapi.dll comdlg32.dll ws2_32.dll "
imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "no imports found in $exe"; exit 1; }
bad=0
for dll in $imports; do
  case "$known" in
    *" $dll "*) echo "ok: $dll" ;;
    *) echo "not a known DLL, would be searched for beside the program: $dll"; bad=1 ;;
  esac
done
exit $bad
