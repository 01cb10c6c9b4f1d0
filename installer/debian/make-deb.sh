#!/usr/bin/env bash
# Makes zrbrivet_<version>_amd64.deb from a native build folder that has built
# zr_package_contents: installs it under /usr into a staging root, moves the Wireshark
# dissector where Debian's Wireshark loads Lua plugins, adds the man pages, the
# copyright and changelog, the shlibs file, the ldconfig trigger and the control file
# with the dependencies dpkg-shlibdeps finds, builds the package with dpkg-deb and
# checks it with lintian (no error allowed).
#   make-deb.sh <build dir> <output dir> [source dir]
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
src=$(realpath "${3:-$(dirname "$0")/../..}")
here="$src/installer/debian"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "make-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
soversion=${version%%.*}
work="$build/deb"
root="$work/zrbrivet"
rm -rf "$work"
mkdir -p "$root" "$out"

# The tree under /usr.
DESTDIR="$root" cmake --install "$build" --prefix /usr --strip >/dev/null
# The run paths of the relocatable archive point from bin/ to lib/ and within lib/:
# under /usr the loader finds the library by itself.
for f in "$root"/usr/bin/* "$root"/usr/lib/libj2534d.so; do
  if readelf -d "$f" | grep -q 'R\(UN\)\?PATH'; then
    cmake -DFILE="$f" -P "$here/remove-rpath.cmake"
  fi
done

# The pkg-config files of the archive find their tree from their own place and give
# programs a run path to it; here the tree is /usr, where the loader looks anyway.
for pc in zrbrivet j2534d; do
  f="$root/usr/lib/pkgconfig/$pc.pc"
  sed -i -e 's|^prefix=.*|prefix=/usr|' -e 's| -Wl,-rpath,${libdir}||' "$f"
  grep -qx 'prefix=/usr' "$f" || { echo "make-deb: $pc.pc has no prefix" >&2; exit 1; }
  if grep -q 'rpath' "$f"; then echo "make-deb: $pc.pc still has a run path" >&2; exit 1; fi
done

# Debian's Wireshark loads Lua plugins from its global plugin folder (tshark -G folders:
# "Global Lua Plugins"), so tshark decodes Brivet with no -X lua_script.
plugins="$root/usr/lib/$multiarch/wireshark/plugins"
mkdir -p "$plugins"
mv "$root/usr/share/zrbrivet/wireshark/brivet.lua" "$plugins/brivet.lua"
rmdir "$root/usr/share/zrbrivet/wireshark" "$root/usr/share/zrbrivet"

# Man pages from the tools' own --help and --version.
mkdir -p "$root/usr/share/man/man1"
for tool in "$root"/usr/bin/*; do
  name=$(basename "$tool")
  LD_LIBRARY_PATH="$root/usr/lib" help2man --no-info --no-discard-stderr --version-string="$version" \
    --name="$(sed -n "s/^$name: //p" "$here/tools.txt")" "$tool" >"$work/$name.1"
  gzip -9n -c "$work/$name.1" >"$root/usr/share/man/man1/$name.1.gz"
done

# Documentation: the pages and examples of the install (share/doc/zrbrivet), the
# copyright (machine-readable) and the changelog.
doc="$root/usr/share/doc/zrbrivet"
mkdir -p "$doc"
stamp=$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)
{
  echo 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
  echo 'Upstream-Name: zrbrivet'
  echo
  echo 'Files: *'
  echo "Copyright: $(date -u -d "@$stamp" +%Y) Korvane"
  echo 'License: Korvane'
  sed -e 's/^$/./' -e 's/^/ /' "$src/installer/licence.txt"
} >"$doc/copyright"
date=$(date -R -u -d "@$stamp")
printf 'zrbrivet (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Korvane <packages@korvane.example>  %s\n' \
  "$version" "$version" "$date" | gzip -9n >"$doc/changelog.gz"

# The shared library's dependency line for packages built against it.
mkdir -p "$root/DEBIAN"
echo "libzrbrivet $soversion zrbrivet (>= $version)" >"$root/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$root/DEBIAN/triggers"

# Dependencies of the programs and libraries, by dpkg-shlibdeps (it wants a debian/control).
mkdir -p "$work/src/debian"
printf 'Source: zrbrivet\n\nPackage: zrbrivet\nArchitecture: any\n' >"$work/src/debian/control"
elfs=$(find "$root/usr" -type f \( -name '*.so*' -o -path '*/bin/*' \) | sort)
depends=$(cd "$work/src" && dpkg-shlibdeps -O -xzrbrivet -l"$root/usr/lib" $elfs | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" -e "s/@SIZE@/$size/" \
  "$here/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +
find "$root/usr" -type f -exec chmod 0644 {} +
chmod 0755 "$root"/usr/bin/*
chmod 0644 "$root"/DEBIAN/*

deb="$out/zrbrivet_${version}_${arch}.deb"
rm -f "$out"/zrbrivet_*.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "make-deb: $deb"
lintian --fail-on error "$deb"
echo "make-deb: lintian found no error"
