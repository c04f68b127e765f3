#!/usr/bin/env bash
# make-delay-lib.sh DLL IMPORT_LIB DEF_OUT LIB_OUT
# Lists the functions of mingw's import library and makes a delay-load
# library for DLL from them.
set -eu
dll=$1 import_lib=$2 def=$3 out=$4
mkdir -p "$(dirname "$def")" "$(dirname "$out")"
{
  echo "LIBRARY \"$dll\""
  echo "EXPORTS"
  x86_64-w64-mingw32-nm "$import_lib" 2>/dev/null | sed -n 's/^[0-9a-f]* I __imp_//p' | sort -u
} >"$def"
x86_64-w64-mingw32-dlltool --input-def "$def" --output-delaylib "$out" --dllname "$dll"
