#!/usr/bin/env bash
# Drives scripts/make-install-stub as a release engineer would and runs the
# stubs it makes under Wine with the fake setup program.
#   make_install_stub_test.sh BUILD_DIR
set -euo pipefail
build=$1
repo=${ORVANE_SOURCE_DIR:?}
script=$repo/scripts/make-install-stub
export ORVANE_BUILD_DIR=$build
payloads=$build/bin/install_stub_tests/payloads
work=$build/installer_script_test
rm -rf "$work" && mkdir -p "$work"
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

expect_error() {  # MESSAGE ARGS...
  local message=$1
  shift
  if "$script" "$@" >"$work/out" 2>&1; then fail "accepted: $*"; fi
  grep -q -- "$message" "$work/out" || fail "for '$*' expected '$message', got: $(cat "$work/out")"
}
expect_error "usage" "$payloads/setup.exe" "$payloads/archive.7z"
expect_error "unknown option" --zip "$payloads/setup.exe" "$payloads/archive.7z" "$work/x.exe"
expect_error "setup program '$work/none.exe' does not exist" \
  "$work/none.exe" "$payloads/archive.7z" "$work/x.exe"
expect_error "archive '$work/none.7z' does not exist" \
  "$payloads/setup.exe" "$work/none.7z" "$work/x.exe"
expect_error "setup program '$payloads/empty.bin' is empty" \
  "$payloads/empty.bin" "$payloads/archive.7z" "$work/x.exe"
expect_error "output directory" "$payloads/setup.exe" "$payloads/archive.7z" "$work/no/x.exe"
[ ! -e "$work/x.exe" ] || fail "a stub was written despite the errors"

for mode in compressed uncompressed; do
  dir=$work/$mode
  mkdir -p "$dir"
  flag=()
  [ $mode = uncompressed ] && flag=(--uncompressed)
  "$script" "${flag[@]}" "$payloads/setup.exe" "$payloads/archive.7z" "$dir/install_stub.exe" \
    >/dev/null || fail "$mode: the script failed"
  # The resources as an independent reader lists them.
  x86_64-w64-mingw32-objdump -s -j .rsrc "$dir/install_stub.exe" | tr -d ' .' | tr -d '\n' \
    >"$dir/rsrc"
  status=0
  "$ORVANE_WINE_RUN" "$dir/install_stub.exe" --exit-code=77 --system-level || status=$?
  [ $status -eq 77 ] || fail "$mode: stub exited $status, not setup's 77"
  record=$dir/setup_record.txt
  [ -f "$record" ] || fail "$mode: setup did not run"
  grep -q '^archive=found$' "$record" || fail "$mode: setup could not find the archive: $(cat "$record")"
  grep -q -- ' --archive-resource-name="STRATA.PACKED.7Z" --archive-resource-type="B7" --exit-code=77 --system-level$' \
    "$record" || fail "$mode: unexpected command line: $(cat "$record")"
  grep -q '^module=.*\\ST_[0-9A-F]\{5\}\.tmp\\setup\.exe$' "$record" ||
    fail "$mode: setup ran from the wrong place: $(cat "$record")"
  if ls -d "$dir"/ST_* >/dev/null 2>&1; then fail "$mode: the work directory was left behind"; fi
done
echo "make-install-stub: all checks passed"
