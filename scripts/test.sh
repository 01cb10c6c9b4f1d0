#!/usr/bin/env bash
# Every test: the native suite, the win64 suite under wine64, and the win32 build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh

jobs=$(nproc)
step() { printf '\n==== %s\n' "$*"; }

# The native suite builds in build/ci (preset ci: the native build with warnings as
# errors), so a developer's build/native keeps the settings the developer gave it.
step "native: configure, build, test (preset ci, build/ci)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

# The library's, the session's, the channels', the services', the fault and the stress programs (and the small
# suites of the utility's and the remover's logic, and the pass-thru library's) under the sanitizers: their
# binaries run directly, so only these targets are built.
sanitized=(core_value_tests wire_tests builder_tests session_tests session_internal_tests fault_tests stress_tests
           channel_tests services_tests simulator_tests simulator_ecu_tests utility_entry_tests kestrune_tests
           passthru_tests passthru_export_tests)
run_programs() {
  local dir=$1; shift
  for t in "${sanitized[@]}"; do
    echo "-- $t"
    "$dir/bin/$t" --gtest_brief=1 "$@"
  done
}
for preset in asan tsan; do
  step "$preset: configure, build and run the library, session, fault and stress programs"
  start=$SECONDS
  cmake --preset "$preset" -DZR_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "${sanitized[@]}"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_programs "build/$preset"
  echo "$preset took $((SECONDS - start)) s"
done

# The leak check only: the uninitialised-value reports come from GoogleTest printing
# the padding bytes of parameter structs.
step "valgrind: leak check of the session programs (native build, build/ci)"
# valgrind runs one thread at a time and lets a busy caller starve the receive
# thread, so the timing-driven lifecycle race case is left to asan and tsan here.
start=$SECONDS
for t in session_tests session_internal_tests; do
  echo "-- $t"
  valgrind -q --undef-value-errors=no --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=99 "build/ci/bin/$t" --gtest_brief=1 --gtest_filter=-*LifecycleRaces*
done
echo "valgrind took $((SECONDS - start)) s"

step "fuzz: clang libFuzzer targets, a short run of each over its seed corpus"
start=$SECONDS
cmake --preset fuzz -DZR_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
echo "fuzz took $((SECONDS - start)) s"

# Before win64, whose Windows setup packs the 32-bit programs of this build.
step "win32: configure and build (i686 programs cannot run here)"
cmake --preset win32 -DZR_WERROR=ON >/dev/null
cmake --build --preset win32 -j "$jobs"
# The 32-bit pass-thru DLL exports the same plain names as the 64-bit one.
bash tests/passthru/check_exports.sh i686-w64-mingw32-objdump build/win32/bin/j2534d32.dll

step "win64: configure, build, test under wine64"
cmake --preset win64 -DZR_WERROR=ON -DZR_WIN32_BUILD_DIR="$root/build/win32" >/dev/null
cmake --build --preset win64 -j "$jobs"
export WINEPREFIX="$root/build/win64/.wine"
export WINEDEBUG=-all
# One persistent Wine server and one X display for the whole run. Debian's wine64
# package keeps its server beside the loader, not on the PATH.
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
bash scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
"$wineserver" -p
Xvfb :57 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=:57
cleanup() { "$wineserver" -k 2>/dev/null || true; kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
ctest --preset win64 -j "$jobs"
cleanup
trap - EXIT

# The builds above are reused: this only packs and checks the archives.
step "packages: the Linux archive, the Windows zip and setup, the Debian package, and their checks"
start=$SECONDS
bash scripts/package.sh
echo "packages took $((SECONDS - start)) s"
echo
echo "All suites passed."
