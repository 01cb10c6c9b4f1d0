#!/usr/bin/env bash
# The pass-thru library exports exactly the fourteen functions, by their plain names:
# the DLL's export table (objdump -p) or the shared object's defined dynamic symbols
# (nm -D --defined-only).
#   check_exports.sh <objdump> <dll>
#   check_exports.sh --elf <nm> <libj2534d.so>
set -euo pipefail
elf=0
if [ "$1" = --elf ]; then elf=1; shift; fi
tool=$1
lib=$2
want="PassThruClose PassThruConnect PassThruDisconnect PassThruGetLastError PassThruIoctl PassThruOpen
PassThruReadMsgs PassThruReadVersion PassThruSetProgrammingVoltage PassThruStartMsgFilter
PassThruStartPeriodicMsg PassThruStopMsgFilter PassThruStopPeriodicMsg PassThruWriteMsgs"
if [ "$elf" = 1 ]; then
  # "address type name" lines; any defined symbol counts, functions or data.
  got=$("$tool" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | LC_ALL=C sort)
else
  # The export table lists "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
  got=$("$tool" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*$/\1/p' | LC_ALL=C sort)
fi
expected=$(echo $want | tr ' ' '\n' | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
  echo "FAIL: $lib exports differ ($(echo "$got" | grep -c .) symbols)" >&2
  diff <(echo "$expected") <(echo "$got") | head -40 >&2 || true
  exit 1
fi
echo "ok: $lib exports the 14 functions"
