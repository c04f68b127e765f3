#!/usr/bin/env bash
# wine-run.sh pointed at a directory that is not a prefix it made (here a
# build tree, one typo away from build/wineprefix) refuses and deletes nothing;
# and it starts Wine without address randomisation, once per program.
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
# Every Wine process starts without address randomisation (its layout then
# never covers the addresses Wine needs), each program exactly once, and its
# status comes back unchanged. A fake wine and wineserver stand in.
fake=$work/fake-bin
mkdir -p "$fake"
cat >"$fake/wine" <<'FAKE'
#!/usr/bin/env bash
# ADDR_NO_RANDOMIZE
[ $((0x$(cat /proc/self/personality) & 0x0040000)) -ne 0 ] || { echo randomised >>"$FAKE_RANDOMISED"; exit 3; }
# The script's own desktop keeper and desktop maker are not the program.
case "$1" in cmd | rundll32) exit 0 ;; esac
count=$(cat "$FAKE_COUNT" 2>/dev/null || echo 0)
echo $((count + 1)) >"$FAKE_COUNT"
case "$1" in
  passes) echo "[ PASSED ]" ;;
  prints-and-fails) echo "[ FAILED ]"; exit 1 ;;
  fails-silently) exit 1 ;;
esac
FAKE
printf '#!/bin/sh\nexit 2\n' >"$fake/wineserver"
chmod +x "$fake/wine" "$fake/wineserver"
prefix=$work/prefix
# Configured by the current set-up, so that none of it runs.
mkdir -p "$prefix" && sed -n 's/^setup_version=//p' "$script" >"$prefix/.configured"
for case in "passes 0" "prints-and-fails 1" "fails-silently 1"; do
  read -r program want_status <<<"$case"
  rm -f "$work/count"
  status=0
  PATH=$fake:$PATH FAKE_COUNT=$work/count FAKE_RANDOMISED=$work/randomised WINE_RUN_PREFIX=$prefix \
    "$script" "$program" >"$work/out" 2>"$work/err" || status=$?
  [ $status -eq "$want_status" ] || fail "$program: exit status $status, wanted $want_status" \
    "($(cat "$work/out"))"
  [ "$(cat "$work/count")" -eq 1 ] || fail "$program: $(cat "$work/count") starts"
done
sleep 0.2  # the keeper starts in the background
[ ! -e "$work/randomised" ] || fail "a Wine process started with address randomisation"
echo "ok"
