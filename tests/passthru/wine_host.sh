#!/usr/bin/env bash
# The pass-thru DLL as an application finds it: the utility registers the device
# (DravikConfig64.exe /m), the entry is pointed at brivet-sim on loopback, and
# the host program loads the library its FunctionLibrary names and talks to the ECU.
#   wine_host.sh <DravikConfig64.exe> <j2534d64.dll> <brivet-sim.exe> <passthru_host.exe> <wine-run.sh>
set -euo pipefail
utility=$1
library=$2
sim=$3
host=$4
run=$5
bindir=$(cd "$(dirname "$utility")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$(dirname "$bindir")/.wine}
export WINEDEBUG=${WINEDEBUG:--all}
WINE64=${WINE64:-/usr/lib/wine/wine64}
[ -x "$WINE64" ] || WINE64=$(command -v wine64 || command -v wine)
root='HKLM\Software\PassThruSupport.04.04'
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  bash "$run" reg delete "$root" /f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/sim.log" ] && cat "$work/sim.log" >&2; exit 1; }

[ -f "$WINEPREFIX/system.reg" ] || bash "$run" cmd /c exit >/dev/null 2>&1 || true
windows="$WINEPREFIX/drive_c/windows"
printf '[DefaultDirectory]\r\nPresentPath=C:\\Program Files\\Korvane\\Dravik\r\n' >"$windows/j2534d64.INI"
# The library goes where the utility's entry says: the system directory.
cp "$library" "$windows/system32/j2534d64.dll"
bash "$run" reg delete "$root" /f >/dev/null 2>&1 || true
bash "$run" "$utility" /m
bash "$run" reg query "$root\\Korvane - Dravik" /v FunctionLibrary | tr -d '\r' | grep -q 'j2534d64.dll' ||
  fail "the utility wrote no FunctionLibrary"

# The simulator on a free loopback port, under Wine like the rest.
"$WINE64" "$sim" --port 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | tr -d '\r')
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "brivet-sim ended"
  sleep 0.1
done
[ -n "$port" ] || fail "brivet-sim did not start"

# The user's settings: the device's address and port (the entry's default address is not ours).
cat >"$work/edit.reg" <<REG
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Korvane - Dravik]
"IPAddress"="127.0.0.1"
"PortNum"=dword:$(printf '%08x' "$port")
REG
bash "$run" reg import "Z:$(echo "$work/edit.reg" | tr / '\\')" >/dev/null 2>&1 || fail "reg import"

env -u BRIVET_PASSWORD -u BRIVET_USER bash "$run" "$host" | tr -d '\r' | tee "$work/host.log"
grep -q '^ok: VIN ZRB0SIM0000000001$' "$work/host.log" || fail "no VIN"
grep -q '^ok: CAN answer 50 03 at [1-9][0-9]* us$' "$work/host.log" || fail "no CAN answer"
grep -q '^ok: closed$' "$work/host.log" || fail "not closed"
echo "ok: the host program read the VIN and the CAN answer through the registered library"
