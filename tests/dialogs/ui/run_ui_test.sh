#!/usr/bin/env bash
# The utility under wine64 and an X display: removes the device registration, runs the UI driver's
# scenarios against DravikConfig64.exe (unattended; first start, with screenshots; Cancel; Enter, Escape
# and the close box) and reads the registry from outside with Wine's reg.exe after each.
# usage: run_ui_test.sh PROGRAM DRIVER [SCREENSHOT_DIRECTORY]
# Exits 77 (skipped) without an X display.
set -euo pipefail
prog=$(readlink -f "$1")
driver_exe=$(readlink -f "$2")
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
clean() {  # a clean registry for the device: no pass-thru root at all
  reg delete "$key" /f >/dev/null || true
  if reg query "$key" >/dev/null; then
    echo "FAIL could not remove $key before the run"
    exit 1
  fi
}
fail=0
check() {  # check NAME EXPECTED-PATTERN (of the reg query line)
  local line
  line=$(reg query "$entry" /v "$1" | grep -F "$1" | grep -F REG_ || true)
  if echo "$line" | grep -Eq "$2"; then echo "ok   registry $1: $(echo "$line" | awk '{$1=$1};1')"
  else echo "FAIL registry $1: got '$(echo "$line" | awk '{$1=$1};1')', expected /$2/"; fail=1; fi
}
status=0
driver() {  # driver SCENARIO [SHOT_DIRECTORY]
  local st=0
  "$wine_run" "$driver_exe" "$1" "$prog" ${2:+"$2"} || st=$?
  if [ "$st" -ne 0 ]; then echo "FAIL scenario $1: $st failed checks"; status=1; fi
}

# No window manager runs on the test display: Wine draws the windows' frames and captions itself.
reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null || true
reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null || true

echo "== unattended: \" /m\" on a clean registry"
clean
driver unattended
check PortNum 'REG_DWORD\s+0x1b58$'
check IPAddress 'REG_SZ\s+192\.168\.1\.1$'
check Logging 'REG_DWORD\s+0x0$'
check ConfigApplication 'REG_SZ\s+.*\\DravikConfig64\.exe$'
check 'DWCAN J1962 Pins 1, 9' 'REG_DWORD\s+0x4$'
if reg query "$entry" /v 'FTCAN J1962 Pins 1, 9' | grep -q REG_; then
  echo "FAIL FTCAN J1962 Pins 1, 9 written without OK"; fail=1
else echo "ok   no FTCAN J1962 Pins 1, 9 before the first OK"; fi

echo "== first start: the dialogs, then OK"
clean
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
win_shots=""
[ -n "$shots" ] && win_shots="Z:${shots//\//\\}"
driver first-start "$win_shots"
[ -n "$shot_pid" ] && wait "$shot_pid" || true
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

echo "== Cancel on the existing entry: nothing of the edits is stored"
driver cancel
check PortNum 'REG_DWORD\s+0x1bbc$'
check Logging 'REG_DWORD\s+0x80000005$'
check IPAddress 'REG_SZ\s+10\.20\.30\.40$'

echo "== keys on the existing entry: Escape and the close box warn, Enter stores as OK does"
driver keys
check PortNum 'REG_DWORD\s+0x1c84$'
check IPAddress 'REG_SZ\s+10\.20\.30\.41$'
check Logging 'REG_DWORD\s+0x80000005$'

echo "== first registration: Escape and the close box warn although Cancel is disabled"
clean
driver first-dismiss
check PortNum 'REG_DWORD\s+0x1b58$'
if reg query "$entry" /v 'FTCAN J1962 Pins 1, 9' | grep -q REG_; then
  echo "FAIL FTCAN J1962 Pins 1, 9 written without OK"; fail=1
else echo "ok   no FTCAN J1962 Pins 1, 9: nothing stored"; fi

[ "$status" -eq 0 ] && [ "$fail" -eq 0 ]
