#!/usr/bin/env bash
# wine-run.sh pointed at a directory that is not a prefix it made (here a
# build tree, one typo away from build/wineprefix) refuses and deletes nothing.
set -eu
script=$(cd "$(dirname "$0")" && pwd)/wine-run.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for layout in build-tree half-made-foreign; do
  target=$work/$layout
  mkdir -p "$target/bin"
  echo keep >"$target/bin/program.exe"
  # A prefix someone else began: Wine's own files, but no mark of ours.
  [ $layout = half-made-foreign ] && echo "WINE REGISTRY" >"$target/system.reg"
  status=0
  WINE_RUN_PREFIX=$target "$script" cmd /c exit 0 >"$work/out" 2>"$work/err" || status=$?
  [ $status -eq 125 ] || fail "$layout: exit status $status, wanted 125"
  grep -q "is not a Wine prefix made by this script" "$work/err" || fail "$layout: no reason given"
  [ "$(cat "$target/bin/program.exe")" = keep ] || fail "$layout: files were deleted"
  [ ! -e "$target/.configured" ] || fail "$layout: was made a prefix"
done
echo "ok"
