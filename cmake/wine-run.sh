#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's shared prefix.
#   WINE_RUN_PREFIX=<build>/wineprefix wine-run.sh PROGRAM [ARGS...]
#   WINE_RUN_PREFIX=<build>/wineprefix wine-run.sh --shutdown
# The first caller creates and configures the prefix under a lock so parallel
# tests do not race; every caller makes sure a detached persistent wineserver
# runs, so that ctest does not wait on Wine's background processes.
set -eu
prefix=$(realpath -m "${WINE_RUN_PREFIX:?WINE_RUN_PREFIX must name the Wine prefix}")
export WINEPREFIX=$prefix
export WINEDEBUG=${WINE_RUN_DEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine as Debian ships it has no preloader, so Linux lays out a new process
# before Wine takes the fixed addresses it needs. With address randomisation
# the brk heap lands anywhere in the 1 GiB above the loader (0x7d000000), and
# about one start in a few thousand it covers the shared user data at
# 0x7ffe0000: the process ends at once with status 1, having printed nothing
# ("failed to map the shared user data" on Wine's err channel). Started
# without randomisation, the heap begins right after the loader every time
# (and so does every process that a Windows program starts, which inherits
# this).
no_aslr=(setarch "$(uname -m)" --addr-no-randomize)

if [ "${1:-}" = "--shutdown" ]; then
  [ -d "$prefix" ] || exit 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  exit 0
fi

# Written first into every prefix this script makes. A prefix left half made
# is deleted and made again, but only if it bears this mark: WINE_RUN_PREFIX
# may name any directory by mistake (the build tree itself, say).
marker=.orvane-wine-run-prefix
# Held in .configured: a prefix made by an older set-up is made again.
setup_version=2

mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ "$(cat "$prefix/.configured" 2>/dev/null)" != "$setup_version" ]; then
  if [ -f "$prefix/$marker" ]; then
    rm -rf "$prefix"
  elif [ -e "$prefix" ] && [ -n "$(ls -A "$prefix" 2>/dev/null || echo unreadable)" ]; then
    echo "wine-run.sh: $prefix is not a Wine prefix made by this script; not touching it" \
      "(point WINE_RUN_PREFIX at a new or empty directory, e.g. build/wineprefix)" >&2
    exit 125
  fi
  mkdir -p "$prefix"
  : >"$prefix/$marker"
  "${no_aslr[@]}" wineboot -i >/dev/null 2>&1
  "${no_aslr[@]}" wine winecfg /v win10 >/dev/null 2>&1
  "${no_aslr[@]}" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  # No visual theme, as befits a machine without a display (winecfg's "(No
  # Theme)"). With one, the first window call of every process loads
  # uxtheme, which reads and parses the whole theme file: some 15 ms a start.
  "${no_aslr[@]}" wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\ThemeManager' \
    /v ThemeActive /d 0 /f >/dev/null 2>&1
  # Without this an unhandled crash starts winedbg and now and then exits 0.
  "${no_aslr[@]}" wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /d no-debugger.exe /f >/dev/null 2>&1
  wineserver -w
  echo "$setup_version" >"$prefix/.configured"
fi
# A second server for a prefix that already has one exits at once with
# status 2. A new server's session processes start here, detached from our
# output, so that they never hold a caller's pipe open.
if wineserver -p120 </dev/null >/dev/null 2>&1 9>&-; then
  "${no_aslr[@]}" wine wineboot </dev/null >/dev/null 2>&1 9>&- ||
    echo "wine-run.sh: wineboot failed in $prefix" >&2
fi
# The desktop process (explorer.exe /desktop) is started by the first window
# call that finds none, with that caller's stderr, and lives while any Windows
# process does: a test that made the first window call of a busy suite kept
# its output pipe open, and ctest waited on it until its time-out. So a keeper
# of ours, detached from every caller's output, keeps Windows processes alive
# for two minutes after it starts, and the desktop is made while it runs, with
# no caller's output either. A dead keeper is replaced by the next caller.
keeper_lock=$prefix.desktop-keeper
if flock -n "$keeper_lock" true; then
  setsid flock -n "$keeper_lock" "${no_aslr[@]}" wine cmd /c "ping -n 120 127.0.0.1 >nul" \
    </dev/null >/dev/null 2>&1 9>&- &
  "${no_aslr[@]}" wine rundll32 user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 9>&- ||
    echo "wine-run.sh: could not make the desktop in $prefix" >&2
fi
flock -u 9
exec 9>&-
exec "${no_aslr[@]}" wine "$@"
