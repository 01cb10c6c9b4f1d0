#!/usr/bin/env bash
# Makes the Windows setup with NSIS: stages the files it installs (stripped copies of
# the win64 and win32 builds' programs, the licence and the docs) and runs makensis
# on zrbrivet.nsi. The win64 build runs this (installer/windows/Setup.cmake).
#   make-setup.sh <setup.exe> <version> <source dir> <win64 bin> <win32 bin> <Kestrune.exe> [makensis]
# The remover is named apart: the release setup takes the 32-bit one of the win32
# build, the setup of the wine tests the x86-64 one (32-bit programs cannot run there).
set -euo pipefail
out=$(realpath -m "$1")
version=$2
src=$(realpath "$3")
bin64=$4
bin32=$5
remover=$6
makensis=${7:-makensis}
here=$(cd "$(dirname "$0")" && pwd)

stage="$out.stage"
rm -rf "$stage"
mkdir -p "$stage/docs"
copy() {  # copy <strip tool> <file>...
  local strip=$1; shift
  for f in "$@"; do
    [ -f "$f" ] || { echo "make-setup: $f is missing (build the win64 and win32 presets first)" >&2; exit 1; }
    cp "$f" "$stage/"
    "$strip" --strip-unneeded "$stage/$(basename "$f")"
  done
}
copy x86_64-w64-mingw32-strip "$bin64/DravikConfig64.exe" "$bin64/j2534d64.dll" "$bin64/zrbrivet.dll"
copy i686-w64-mingw32-strip "$bin32/DravikConfig.exe" "$bin32/j2534d32.dll"
brivet=()
if [ -f "$bin64/brivet.exe" ]; then
  copy x86_64-w64-mingw32-strip "$bin64/brivet.exe"
  brivet=(-DHAVE_BRIVET)
fi
case $(x86_64-w64-mingw32-objdump -f "$remover" | sed -n 's/.*file format //p') in
  pei-i386) strip=i686-w64-mingw32-strip ;;
  *) strip=x86_64-w64-mingw32-strip ;;
esac
cp "$remover" "$stage/Kestrune.exe"
"$strip" --strip-unneeded "$stage/Kestrune.exe"
# Windows line ends for the texts a Windows user opens.
sed 's/$/\r/' "$src/installer/licence.txt" >"$stage/licence.txt"
cp "$src/README.md" "$src"/docs/*.md "$stage/docs/"
# The example files the tools' --help names (the simulator's device description).
mkdir -p "$stage/docs/examples"
cp "$src/simulator/examples/ecu.conf" "$stage/docs/examples/"

# The docs' lines for the setup and the uninstaller, by name.
{
  echo '!macro ZR_INSTALL_DOCS'
  for dir in docs docs/examples; do
    echo "  SetOutPath \"\$INSTDIR\\${dir//\//\\}\""
    for f in "$stage/$dir"/*; do
      if [ -f "$f" ]; then echo "  File \"\${STAGE}\\${dir//\//\\}\\$(basename "$f")\""; fi
    done
  done
  echo '  SetOutPath "$INSTDIR"'
  echo '!macroend'
  echo '!macro ZR_UNINSTALL_DOCS'
  for dir in docs/examples docs; do
    for f in "$stage/$dir"/*; do
      if [ -f "$f" ]; then echo "  Delete \"\$INSTDIR\\${dir//\//\\}\\$(basename "$f")\""; fi
    done
    echo "  RMDir \"\$INSTDIR\\${dir//\//\\}\""
  done
  echo '!macroend'
} >"$stage/docs.nsh"

"$makensis" -V2 -WX -NOCD "-DVERSION=$version" "-DOUTFILE=$out" "-DSTAGE=$stage" \
  "-DDOCS_NSH=$stage/docs.nsh" "${brivet[@]}" "-X!addincludedir $here" "$here/zrbrivet.nsi"
echo "make-setup: $out"
