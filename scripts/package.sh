#!/usr/bin/env bash
# Release packages: builds what they hold with the presets (ci, win32, win64),
# runs cpack for the Linux archive and the Windows zip and checks both against their
# tables of contents (tests/package/); makes the Windows setup (NSIS, made by the
# win64 build) and the Debian package, checks the package with lintian and installs,
# uses and removes it on this machine (tests/package/deb_test.sh). Everything lands in
# build/packages/ (or the folder given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-build/packages}")
bash scripts/deps.sh
jobs=$(nproc)
step() { printf '\n==== %s\n' "$*"; }

# The Linux packages come from build/ci (the native build with warnings as errors,
# which scripts/test.sh builds too), not from the developer's build/native.
step "native: the library and the tools (preset ci, build/ci)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs" --target zr_package_contents
step "win32: the 32-bit programs"
cmake --preset win32 -DZR_WERROR=ON >/dev/null
cmake --build --preset win32 -j "$jobs" --target zr_package_contents
step "win64: the DLL and the 64-bit utility, with the 32-bit programs from build/win32"
cmake --preset win64 -DZR_WERROR=ON -DZR_WIN32_BUILD_DIR="$root/build/win32" >/dev/null
cmake --build --preset win64 -j "$jobs" --target zr_package_contents zr_setup

step "cpack"
mkdir -p "$out"
rm -f "$out"/zrbrivet-*.tar.gz "$out"/zrbrivet-*.zip "$out"/zrbrivet-*-setup.exe "$out"/zrbrivet_*.deb
for preset in ci win64; do
  cpack --config "build/$preset/CPackConfig.cmake" -B "$out"
done
rm -rf "$out/_CPack_Packages"

step "contents"
# Debian's python, which has python3-pefile for the PE images of the zip.
tgz=("$out"/zrbrivet-*-Linux-*.tar.gz)
zip=("$out"/zrbrivet-*-win64.zip)
/usr/bin/python3 tests/package/check_package.py "${tgz[0]}" tests/package/expected-linux.txt \
  --built-list build/ci/packaged-optional.txt
/usr/bin/python3 tests/package/check_package.py "${zip[0]}" tests/package/expected-windows.txt \
  --built-list build/win64/packaged-optional.txt

step "Windows setup"
cp build/win64/packages/zrbrivet-*-win64-setup.exe "$out/"
setup=("$out"/zrbrivet-*-win64-setup.exe)
/usr/bin/python3 tests/package/check_package.py --image "${setup[0]}" pe:x86-64 subsystem:gui version:"$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win64/CMakeCache.txt).0"

step "Debian package: built, checked with lintian, installed, used and removed"
bash installer/debian/make-deb.sh build/ci "$out" "$root"
deb=("$out"/zrbrivet_*.deb)
bash tests/package/deb_test.sh "${deb[0]}" "$root"
echo
ls -l "$out"
