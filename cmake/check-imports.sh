#!/usr/bin/env bash
# Fails when a program or library in DIR imports a DLL that is neither a
# Windows system DLL nor one of ours (which would be missing on a user's machine).
set -eu
dir=$1
system='^(kernel32|ntdll|user32|advapi32|shell32|ole32|oleaut32|winmm|shlwapi|winhttp|userenv|dbghelp|msvcrt|ws2_32|bcrypt|crypt32|version|psapi|gdi32|cabinet|secur32|rpcrt4|comctl32|comdlg32|powrprof|setupapi|wtsapi32|iphlpapi|api-ms-win-[a-z0-9-]+)\.dll$'
own='^(strata_elf|strata|strata_renderer|[a-z0-9_]*test[a-z0-9_]*|orvane[a-z0-9_-]*)\.dll$'
status=0
for f in "$dir"/*.exe "$dir"/*.dll; do
  [ -e "$f" ] || continue
  while read -r dll; do
    lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
    if ! [[ $lower =~ $system || $lower =~ $own ]]; then
      echo "$(basename "$f") imports $dll, which is not a Windows system DLL"
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p')
done
exit $status
