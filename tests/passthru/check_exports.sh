#!/usr/bin/env bash
# The pass-thru DLL exports exactly the fourteen functions, by their plain names.
#   check_exports.sh <objdump> <dll>
set -euo pipefail
objdump=$1
dll=$2
want="PassThruClose PassThruConnect PassThruDisconnect PassThruGetLastError PassThruIoctl PassThruOpen
PassThruReadMsgs PassThruReadVersion PassThruSetProgrammingVoltage PassThruStartMsgFilter
PassThruStartPeriodicMsg PassThruStopMsgFilter PassThruStopPeriodicMsg PassThruWriteMsgs"
# The export table lists "[ordinal] name" lines after "[Ordinal/Name Pointer] Table".
got=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*$/\1/p' | LC_ALL=C sort)
expected=$(echo $want | tr ' ' '\n' | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
  echo "FAIL: $dll exports differ" >&2
  diff <(echo "$expected") <(echo "$got") >&2 || true
  exit 1
fi
echo "ok: $dll exports the 14 functions"
