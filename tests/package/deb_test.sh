#!/usr/bin/env bash
# The Debian package on this machine: installs it with apt-get, runs the tools,
# builds a consumer with pkg-config and with find_package and runs it, decodes a
# capture with plain tshark (the dissector found where Wireshark looks), then removes
# it with apt-get and checks that none of its files is left. Needs root (or sudo).
#   deb_test.sh <zrbrivet_*.deb> <source dir>
set -euo pipefail
deb=$(realpath "$1")
src=$(realpath "$2")
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
# (Outputs are read whole before they are searched: with pipefail, a grep -q that
# stops reading early would fail the pipeline on the writer's broken pipe.)
installed() { grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' zrbrivet 2>/dev/null || true)"; }

# The test removes the package at the end: it does not take away one it did not install.
installed && fail "zrbrivet is already installed on this machine; remove it first (apt-get remove zrbrivet)"
work=$(mktemp -d)
ours=0
cleanup() {
  [ "$ours" = 1 ] && installed && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq zrbrivet >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

ours=1
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install $deb"; }
installed || fail "not installed"
dpkg -L zrbrivet >"$work/files.txt"
ok "installed with apt-get"

# The tools run from the PATH with the library from the loader's search path.
version=$(dpkg-deb -f "$deb" Version)
env -u LD_LIBRARY_PATH brivet --version >"$work/version.txt" 2>&1 || { cat "$work/version.txt"; fail "brivet --version"; }
grep -q "$version" "$work/version.txt" || fail "brivet --version says: $(cat "$work/version.txt")"
for tool in brivet brivet-sim brivet-demo; do
  [ "$(command -v "$tool")" = "/usr/bin/$tool" ] || fail "$tool is not /usr/bin/$tool"
  env -u LD_LIBRARY_PATH "$tool" --help >/dev/null 2>&1 || fail "$tool --help"
  grep -qx "/usr/share/man/man1/$tool.1.gz" "$work/files.txt" || fail "no man page for $tool"
  grep -q '^\.TH' <<<"$(zcat "/usr/share/man/man1/$tool.1.gz")" || fail "$tool.1 is no man page"
done
# The files the tools' --help names are installed where it says, under /usr.
helps=$(env -u LD_LIBRARY_PATH brivet --help 2>&1; env -u LD_LIBRARY_PATH brivet-sim --help 2>&1)
named=$(grep -o 'share/[A-Za-z0-9_./-]*[A-Za-z0-9_]' <<<"$helps" | sort -u)
grep -q 'examples/ecu\.conf$' <<<"$named" || fail "brivet-sim --help names no example file"
grep -q 'brivet-cli\.md$' <<<"$named" || fail "brivet --help names no manual"
for f in $named; do
  [ -f "/usr/$f" ] || fail "--help names /usr/$f, which is not installed"
done
grep -q 'libzrbrivet\.so\.5 ' <<<"$(ldconfig -p)" || fail "ldconfig does not know libzrbrivet.so.5"
# The pass-thru library resolves the client library by itself.
ldd /usr/lib/libj2534d.so >"$work/ldd.txt"
grep -Eq 'libzrbrivet\.so\.5 => (/usr)?/lib/libzrbrivet' "$work/ldd.txt" || { cat "$work/ldd.txt"; fail "libj2534d.so does not find libzrbrivet"; }
ok "tools, man pages and libraries"

# Consumers of the installed package, with nothing pointing at it.
unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH LD_LIBRARY_PATH
consumer="$src/tests/install/consumer"
flags=$(pkg-config --cflags --libs zrbrivet)
# shellcheck disable=SC2086
c++ -std=c++17 -o "$work/pc-consumer" "$consumer/main.cpp" $flags
"$work/pc-consumer" >"$work/pc.txt" || { cat "$work/pc.txt"; fail "pkg-config consumer"; }
grep -q "^zrbrivet 5.0 frame 64 headers $version " "$work/pc.txt" || fail "pkg-config consumer printed $(cat "$work/pc.txt")"
[ "$(pkg-config --variable=libdir zrbrivet)" = /usr/lib ] || fail "pkg-config libdir is $(pkg-config --variable=libdir zrbrivet)"
case $flags in *rpath*) fail "zrbrivet.pc gives a run path under /usr: $flags" ;; esac
ok "pkg-config consumer ($flags)"
pt_flags=$(pkg-config --cflags --libs j2534d)
case $pt_flags in *rpath*) fail "j2534d.pc gives a run path under /usr: $pt_flags" ;; esac
# shellcheck disable=SC2086
cc -std=c99 -o "$work/pc-passthru" "$consumer/passthru.c" $pt_flags
"$work/pc-passthru" >"$work/pt.txt" || { cat "$work/pt.txt"; fail "pkg-config pass-thru consumer"; }
grep -q '^j2534d close of no device: 26 ' "$work/pt.txt" || fail "pass-thru consumer printed $(cat "$work/pt.txt")"
ok "pkg-config pass-thru consumer ($pt_flags)"
cmake -S "$consumer" -B "$work/cmake" -G Ninja >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "cmake"; }
grep -qx 'zrbrivet_DIR:PATH=/usr/lib/cmake/zrbrivet' "$work/cmake/CMakeCache.txt" || fail "find_package found another zrbrivet"
cmake --build "$work/cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
"$work/cmake/consumer" >"$work/cm.txt" || fail "find_package consumer"
grep -q "^zrbrivet 5.0 frame 64 headers $version " "$work/cm.txt" || fail "find_package consumer printed $(cat "$work/cm.txt")"
[ -x "$work/cmake/passthru_consumer" ] || fail "the package has no target zrbrivet::j2534d"
"$work/cmake/passthru_consumer" >"$work/cm-pt.txt" || fail "find_package pass-thru consumer"
grep -q '^j2534d close of no device: 26 ' "$work/cm-pt.txt" || fail "find_package pass-thru consumer printed $(cat "$work/cm-pt.txt")"
ok "find_package consumer, with zrbrivet::zrbrivet and zrbrivet::j2534d"

# Plain tshark, a clean profile: the dissector comes from the package.
text2pcap -q -D -T 7000,50000 "$src/tests/wireshark/segments.txt" "$work/segments.pcap" >/dev/null 2>&1
HOME=$work tshark -r "$work/segments.pcap" -Y brivet -T fields -E separator=/t -E aggregator=, \
  -e frame.number -e brivet.type -e brivet.src -e brivet.dst -e brivet.cmd_name -e brivet.context \
  -e brivet.rc -e brivet.rc_text -e brivet.data.header -e brivet.data.data 2>"$work/tshark.err" >"$work/actual.tsv" ||
  { cat "$work/tshark.err"; fail "tshark"; }
grep -v '^#' "$src/tests/wireshark/expected.tsv" >"$work/expected.tsv"
diff -u "$work/expected.tsv" "$work/actual.tsv" || fail "tshark decodes the capture otherwise"
ok "tshark decodes Brivet without -X lua_script"

# apt-get remove: nothing of ours stays.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq zrbrivet >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove"; }
ours=0
installed && fail "still installed"
grep -q 'config-files' <<<"$(dpkg-query -W -f='${Status}\n' zrbrivet 2>/dev/null || true)" && fail "configuration files are left"
left=0
while IFS= read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then echo "left: $f" >&2; left=1; fi
done <"$work/files.txt"
[ "$left" = 0 ] || fail "files left after apt-get remove"
# Folders that only the package made are gone as well.
for d in /usr/include/zrbrivet /usr/include/j2534d /usr/lib/cmake/zrbrivet /usr/share/doc/zrbrivet; do
  [ ! -e "$d" ] || fail "left: $d"
done
grep -q 'libzrbrivet' <<<"$(ldconfig -p)" && fail "ldconfig still lists libzrbrivet"
ok "apt-get remove left nothing of ours"
