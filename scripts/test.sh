#!/usr/bin/env bash
# Every test: the native suite, the win64 suite under wine64, and the win32 build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh

jobs=$(nproc)
step() { printf '\n==== %s\n' "$*"; }

step "native: configure, build, test"
cmake --preset native -DZR_WERROR=ON >/dev/null
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

step "win64: configure, build, test under wine64"
cmake --preset win64 -DZR_WERROR=ON >/dev/null
cmake --build --preset win64 -j "$jobs"
export WINEPREFIX="$root/build/win64/.wine"
export WINEDEBUG=-all
# One persistent Wine server and one X display for the whole run.
bash scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
Xvfb :57 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=:57
cleanup() { wineserver -k 2>/dev/null || true; kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
ctest --preset win64 -j "$jobs"
cleanup
trap - EXIT

step "win32: configure and build (i686 programs cannot run here)"
cmake --preset win32 -DZR_WERROR=ON >/dev/null
cmake --build --preset win32 -j "$jobs"
echo
echo "All suites passed."
