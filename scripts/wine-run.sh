#!/usr/bin/env bash
# Runs a Windows program under wine64 with a private prefix.
# WINEPREFIX defaults to .wine inside the build folder of the program
# (the folder above its bin/); the prefix is created on first use.
set -euo pipefail
prog=$1
shift
if [ -z "${WINEPREFIX:-}" ]; then
  bindir=$(cd "$(dirname "$prog")" && pwd)
  export WINEPREFIX="$(dirname "$bindir")/.wine"
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
WINE64=${WINE64:-/usr/lib/wine/wine64}
[ -x "$WINE64" ] || WINE64=$(command -v wine64 || command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$WINE64" wineboot --init >/dev/null 2>&1 || true
  # wineboot returns before its server has written the registry files
  /usr/lib/wine/wineserver64 -w 2>/dev/null || wineserver -w 2>/dev/null || true
fi
# Wine may leave helper processes (services, explorer) running beside a
# persistent server; they would inherit our stdout and keep a caller that
# reads it (ctest) waiting. The program writes to files instead, copied out
# when it ends.
out=$(mktemp); err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
set +e
"$WINE64" "$prog" "$@" >"$out" 2>"$err"
rc=$?
set -e
cat "$out"
cat "$err" >&2
exit $rc
