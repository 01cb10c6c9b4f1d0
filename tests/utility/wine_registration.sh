#!/usr/bin/env bash
# Registers, refreshes and removes the device with the real utility under Wine and
# checks Wine's registry from outside with reg.exe.
#   wine_registration.sh <DravikConfig64.exe> <wine-run.sh> <library with a version resource>
set -euo pipefail
prog=$1
run=$2
library=$3
bindir=$(cd "$(dirname "$prog")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$(dirname "$bindir")/.wine}
export WINEDEBUG=${WINEDEBUG:--all}
root='HKLM\Software\PassThruSupport.04.04'
entry="$root\\Korvane - Dravik"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$WINEPREFIX/system.reg" ] || bash "$run" cmd /c exit >/dev/null 2>&1 || true
windows="$WINEPREFIX/drive_c/windows"
printf '[DefaultDirectory]\r\nPresentPath=C:\\Program Files\\Korvane\\Dravik\r\n' >"$windows/j2534d64.INI"
cp "$library" "$windows/system32/j2534d64.dll"
bash "$run" reg delete "$root" /f >/dev/null 2>&1 || true

# The entry's values as sorted "name|type|data" lines (reg.exe separates by four blanks).
values() {
  bash "$run" reg query "$entry" 2>/dev/null | tr -d '\r' |
    sed -n 's/^    \(.*\)    \(REG_[A-Z_]*\)    \(.*\)$/\1|\2|\3/p; s/^    \(.*\)    \(REG_[A-Z_]*\)$/\1|\2|/p' |
    LC_ALL=C sort
}

expected() {  # $1 IPAddress, $2 PortNum (hex)
  {
    echo "ConfigApplication|REG_SZ|C:\\Program Files\\Korvane\\Dravik\\DravikConfig64.exe"
    echo "FunctionLibrary|REG_SZ|C:\\windows\\system32\\j2534d64.dll"
    echo "IPAddress|REG_SZ|$1"
    echo "Vendor|REG_SZ|Korvane"
    echo "Name|REG_SZ|Dravik"
    echo "PortNum|REG_DWORD|$2"
    for v in CAN=6 ISO15765=6 CAN_PS=3 ISO15765_PS=3 SWCAN_ISO15765_PS=1 SWCAN_PS=1 J1939_PS=3 CAN_FD_PS=4 \
             FT_ISO15765_PS=1 FT_CAN_PS=1; do
      echo "${v%=*}|REG_DWORD|0x${v#*=}"
    done
    for n in 1 2 3 4 5 6; do
      echo "CAN_CH$n|REG_DWORD|0x1"; echo "ISO15765_CH$n|REG_DWORD|0x1"; echo "CAN_FD_CH$n|REG_DWORD|0x1"
    done
    for v in FT_CAN_CH1 FT_ISO15765_CH1 SWCAN_ISO15765_CH1 SWCAN_CH1 LIN_CH1 LIN_CH2; do
      echo "$v|REG_DWORD|0x1"
    done
    echo "TimeStampResolution (microseconds)|REG_DWORD|0xa"
    echo "APIVersion|REG_SZ|04.04"
    echo "ProductVersion|REG_SZ|3.03"
    echo "Logging|REG_DWORD|0x0"
    echo "LoggingDirectory|REG_SZ|C:\\Program Files\\Korvane\\Dravik"
    echo "DWCAN J1962 Pins 6, 14|REG_DWORD|0x1"
    echo "DWCAN J1962 Pins 3, 11|REG_DWORD|0x2"
    echo "DWCAN J1962 Pins 12, 13|REG_DWORD|0x3"
    echo "DWCAN J1962 Pins 1, 9|REG_DWORD|0x4"
  } | LC_ALL=C sort
}

check() {  # $1 label, $2 file with the expected lines
  values >"$work/actual"
  diff -u "$2" "$work/actual" || fail "$1: the entry's values differ"
  echo "ok: $1"
}

# 1. Unattended registration on a machine without the root.
bash "$run" "$prog" /m
expected 192.168.1.1 0x1b58 >"$work/created"
check "created by /m" "$work/created"

# 2. The user edits the address, the port and the program path; a second start
#    rewrites its own values and keeps the user's.
cat >"$work/edit.reg" <<'REG'
REGEDIT4

[HKEY_LOCAL_MACHINE\Software\PassThruSupport.04.04\Korvane - Dravik]
"IPAddress"="10.0.0.7"
"PortNum"=dword:00001bbc
"ConfigApplication"="D:\\edited\\x.exe"
REG
bash "$run" reg import "Z:$(echo "$work/edit.reg" | tr / '\\')" >/dev/null 2>&1 || fail "reg import"
bash "$run" "$prog" /m
expected 10.0.0.7 0x1bbc >"$work/refreshed"
check "refreshed by the second /m" "$work/refreshed"

# 3. Unregister mode removes the entry and, being the only one, the root.
bash "$run" "$prog" delete
if bash "$run" reg query "$root" >/dev/null 2>&1; then
  fail "the pass-thru root is still there after delete"
fi
echo "ok: delete removed the entry and the root"
