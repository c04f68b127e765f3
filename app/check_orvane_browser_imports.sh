#!/usr/bin/env bash
# check_orvane_browser_imports.sh EXE
# The executable binds exactly the early library's five functions at load
# time, and none of the system DLLs it is meant to load only on first use.
set -euo pipefail
exe=$1
dump=$(x86_64-w64-mingw32-objdump -p "$exe")
fail() { echo "FAIL: $*" >&2; exit 1; }

# Names imported from one DLL, from objdump's interpreted import table.
imports_of() {
  awk -v dll="$1" '
    /DLL Name:/ { current = $3; next }
    current == dll && NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }
    /^$/ { if (current == dll) current = "" }' <<<"$dump" | sort
}

expected=$(printf '%s\n' GetInstallDetailsPayload IsBrowserProcess IsExtensionPointDisableSet \
  SignalInitializeCrashReporting SignalStrataElf | sort)
actual=$(imports_of strata_elf.dll)
[ "$actual" = "$expected" ] || fail "strata_elf.dll imports are:"$'\n'"$actual"

bound=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
for dll in ADVAPI32.dll dbghelp.dll USER32.dll SHELL32.dll ole32.dll WINMM.dll SHLWAPI.dll \
  api-ms-win-core-synch-l1-2-0.dll WINHTTP.dll USERENV.dll api-ms-win-power-base-l1-1-0.dll; do
  if grep -qixF "$dll" <<<"$bound"; then fail "$dll is bound at load time"; fi
done
# The command line is split by SHELL32, so the delay-load tables must name it.
grep -qxF SHELL32.dll <<<"$(strings "$exe")" || fail "no delay-load entry for SHELL32.dll"
echo "imports ok: $(tr '\n' ' ' <<<"$bound")"
