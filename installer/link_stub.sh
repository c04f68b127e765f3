#!/usr/bin/env bash
# Links an installer stub around the given resources.
#   link_stub.sh OUT_EXE LIBRARY [TYPE NAME FILE]...
# LIBRARY is the installer library (libinstaller.a). Each TYPE NAME FILE
# becomes one resource; the manifest is always added. CXX and WINDRES may name
# the cross tools.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
die() { printf 'link_stub: %s\n' "$*" >&2; exit 1; }
[ $# -ge 2 ] || die "usage: link_stub.sh OUT_EXE LIBRARY [TYPE NAME FILE]..."
out=$1 library=$2
shift 2
[ $(($# % 3)) -eq 0 ] || die "resources come as TYPE NAME FILE triples"
[ -f "$library" ] || die "no installer library at $library"
cxx=${CXX:-x86_64-w64-mingw32-g++-posix}
windres=${WINDRES:-x86_64-w64-mingw32-windres}

quote_path() {
  local path
  path=$(realpath "$1")
  case $path in *'"'*) die "a resource path may not contain a double quote: $path" ;; esac
  printf '"%s"' "$path"
}

mkdir -p "$(dirname "$out")"
rc=$out.rc
{
  printf '1 24 %s\n' "$(quote_path "$here/install_stub.manifest")"
  while [ $# -gt 0 ]; do
    [[ $1 =~ ^[A-Za-z0-9]{1,2}$ ]] || die "bad resource type '$1'"
    [[ $2 =~ ^[A-Za-z0-9._]+$ ]] || die "bad resource name '$2'"
    [ -f "$3" ] || die "resource file '$3' does not exist"
    # Names are written unquoted at the start of the line; windres upper-cases them.
    printf '%s %s %s\n' "$2" "$1" "$(quote_path "$3")"
    shift 3
  done
} >"$rc"
"$windres" -O coff -i "$rc" -o "$out.res.o"
"$cxx" -static -s -mwindows -municode -Wl,-u,wWinMain -o "$out" "$out.res.o" "$library" \
  -ladvapi32 -lshell32
rm -f "$rc" "$out.res.o"
