#!/usr/bin/env bash
# wine-run.sh pointed at a directory that is not a prefix it made (here a
# build tree, one typo away from build/wineprefix) refuses and deletes nothing;
# and it makes again only a start that Wine failed before the program ran.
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
# A GoogleTest program's start that Wine failed before the program printed
# anything is made once more and recorded; a program that printed and failed,
# or failed twice, is not hidden. A fake wine and wineserver stand in.
fake=$work/fake-bin
mkdir -p "$fake"
cat >"$fake/wine" <<'FAKE'
#!/usr/bin/env bash
count=$(cat "$FAKE_COUNT" 2>/dev/null || echo 0)
echo $((count + 1)) >"$FAKE_COUNT"
case "$1" in
  start-fails-once) [ "$count" -ge 1 ] && { echo "[ PASSED ]"; exit 0; }; exit 1 ;;
  prints-and-fails) echo "[ FAILED ]"; exit 1 ;;
  never-starts) exit 1 ;;
esac
FAKE
printf '#!/bin/sh\nexit 2\n' >"$fake/wineserver"
chmod +x "$fake/wine" "$fake/wineserver"
prefix=$work/prefix
mkdir -p "$prefix" && : >"$prefix/.configured"
for case in "start-fails-once 0 2 1" "prints-and-fails 1 1 0" "never-starts 1 2 1"; do
  read -r program want_status want_starts want_logged <<<"$case"
  rm -f "$work/count" "$prefix.start-retries.log"
  status=0
  PATH=$fake:$PATH FAKE_COUNT=$work/count ORVANE_WINE_RUN_GTEST=1 WINE_RUN_PREFIX=$prefix \
    "$script" "$program" >"$work/out" 2>"$work/err" || status=$?
  [ $status -eq "$want_status" ] || fail "$program: exit status $status, wanted $want_status"
  [ "$(cat "$work/count")" -eq "$want_starts" ] || fail "$program: $(cat "$work/count") starts"
  logged=$(cat "$prefix.start-retries.log" 2>/dev/null | wc -l)
  [ "$logged" -eq "$want_logged" ] || fail "$program: $logged retries recorded"
done
echo "ok"
