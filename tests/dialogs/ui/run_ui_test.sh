#!/usr/bin/env bash
# The utility under wine64 and an X display: removes the device registration, runs the UI driver
# against DravikConfig64.exe, then reads the registry from outside with Wine's reg.exe.
# usage: run_ui_test.sh PROGRAM DRIVER [SCREENSHOT_DIRECTORY]
# Exits 77 (skipped) without an X display.
set -euo pipefail
prog=$(readlink -f "$1")
driver=$(readlink -f "$2")
shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
wine_run="$here/../../../scripts/wine-run.sh"

if [ -z "${DISPLAY:-}" ]; then
  echo "no X display: skipped"
  exit 77
fi
bindir=$(dirname "$prog")
export WINEPREFIX=${WINEPREFIX:-$(dirname "$bindir")/.wine}
export WINEDEBUG=${WINEDEBUG:--all}

key='HKLM\Software\PassThruSupport.04.04'
entry="$key\\Korvane - Dravik"
reg() { "$wine_run" reg "$@" 2>/dev/null | tr -d '\r'; }
# A clean registry for the device: no pass-thru root at all.
reg delete "$key" /f >/dev/null || true
if reg query "$key" >/dev/null; then
  echo "FAIL could not remove $key before the run"
  exit 1
fi

# No window manager runs on the test display: Wine draws the windows' frames and captions itself.
reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null || true
reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null || true

shot_pid=""
if [ -n "$shots" ]; then
  rm -rf "$shots" && mkdir -p "$shots"
  (
    for name in main logging pins about; do
      for _ in $(seq 600); do [ -f "$shots/$name.ready" ] && break; sleep 0.1; done
      [ -f "$shots/$name.ready" ] || exit 0
      read -r x y w h < <(tr -d '\r' < "$shots/$name.ready")
      import -window root -crop "${w}x${h}+${x}+${y}" +repage "$shots/$name.png" || true
      touch "$shots/$name.done"
    done
  ) &
  shot_pid=$!
fi

status=0
win_shots=""
[ -n "$shots" ] && win_shots="Z:${shots//\//\\}"
"$wine_run" "$driver" "$prog" ${win_shots:+"$win_shots"} || status=$?
[ -n "$shot_pid" ] && wait "$shot_pid" || true

fail=0
check() {  # check NAME EXPECTED-LINE-PATTERN
  local line
  line=$(reg query "$entry" /v "$1" | grep -F "$1" | grep -F REG_ || true)
  if echo "$line" | grep -Eq "$2"; then echo "ok   registry $1: $(echo "$line" | awk '{$1=$1};1')"
  else echo "FAIL registry $1: got '$(echo "$line" | awk '{$1=$1};1')', expected /$2/"; fail=1; fi
}
check PortNum 'REG_DWORD\s+0x1bbc$'
check IPAddress 'REG_SZ\s+10\.20\.30\.40$'
check Logging 'REG_DWORD\s+0x80000005$'
check Vendor 'REG_SZ\s+Korvane$'
check Name 'REG_SZ\s+Dravik$'
check APIVersion 'REG_SZ\s+04\.04$'
check 'DWCAN J1962 Pins 6, 14' 'REG_DWORD\s+0x6$'
check 'DWCAN J1962 Pins 3, 11' 'REG_DWORD\s+0x2$'
check 'DWCAN J1962 Pins 12, 13' 'REG_DWORD\s+0x3$'
check 'FTCAN J1962 Pins 1, 9' 'REG_DWORD\s+0xc$'
check 'DWCAN J1962 Pins 1, 9' 'REG_DWORD\s+0x4$'
check CAN_FD_CH6 'REG_DWORD\s+0x1$'
check 'TimeStampResolution (microseconds)' 'REG_DWORD\s+0xa$'
if [ "$status" -ne 0 ]; then echo "FAIL the driver reported $status failed checks"; fi
[ "$status" -eq 0 ] && [ "$fail" -eq 0 ]
