#!/usr/bin/env bash
# The Windows setup under wine64 in a prefix made afresh:
#  1. a silent install: files, INI files, the 64-bit device entry as the utility
#     writes it, the uninstall key, the Start-menu entry, the install log;
#  2. the J2534 host program finds the entry, loads the installed DLL and reads the
#     VIN from brivet-sim on loopback;
#  3. an upgrade install keeps the edited address and port;
#  4. a silent uninstall leaves nothing of ours and everything else;
#  5. a setup over a prefix holding an earlier package's uninstall key (from the
#     setup's own table) runs the remover on it, which starts a stand-in uninstaller.
# 32-bit programs cannot run under this Wine: the release setup then says so in its
# log and exits with 3; its 32-bit files are still checked. Step 5 uses the setup
# made with the x86-64 remover for that reason.
#   wine_setup.sh <setup.exe> <setup with x64 remover> <brivet-sim.exe> <passthru_host.exe>
#                 <stand-in uninstaller.exe> <32-bit Kestrune.exe> <source dir> <work dir>
set -euo pipefail
setup=$1
setup_x64_remover=$2
sim=$3
host=$4
fake_uninstaller=$5
remover32=$6
src=$7
work=$8
run="$src/scripts/wine-run.sh"

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No desktop entries outside the prefix for the Start-menu shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINE64=${WINE64:-/usr/lib/wine/wine64}
[ -x "$WINE64" ] || WINE64=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
sim_pid=
# The prefix (some 700 MB) stays for a look after a failure only.
cleanup() {
  local rc=$?
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  if [ "$rc" = 0 ]; then "$wineserver" -w 2>/dev/null || true; rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# The prefix, and Windows paths in it.
bash "$run" cmd /c exit >/dev/null 2>&1 || true
c="$WINEPREFIX/drive_c"
instdir_win='C:\Program Files\Korvane\Dravik'
instdir="$c/Program Files/Korvane/Dravik"
sys64="$c/windows/system32"
wow64="$c/windows/syswow64"
shortcut="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Dravik Config Utility.lnk"
root='HKLM\Software\PassThruSupport.04.04'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane Dravik'

# reg <args>: reg.exe of the prefix, its output without carriage returns.
reg() { bash "$run" reg "$@" 2>/dev/null | tr -d '\r'; }
# regval <key> <value>: the data of one value (names without blanks).
regval() { reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
expect_value() {  # expect_value <key> <value> <data>
  local got
  got=$(regval "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 $2 is '$got', expected '$3'"
}
# The device entry's key (found by its values, as the utility does), or nothing.
entry_key() {
  local key
  for key in $(reg query "$root" | grep -i '^HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\' | tr ' ' '\001'); do
    key=$(echo "$key" | tr '\001' ' ')
    if [ "$(regval "$key" Vendor)" = Korvane ] && [ "$(regval "$key" Name)" = Dravik ]; then
      echo "$key"
      return
    fi
  done
}
# run_setup <setup.exe> [args]: runs it and prints its exit code.
run_setup() {
  local rc=0
  bash "$run" "$@" >/dev/null 2>&1 || rc=$?
  echo "$rc"
}
# uninstall: the uninstaller as the list of installed programs starts it; it runs
# a copy of itself from the temporary folder, so the wait is for the prefix to idle.
uninstall() {
  local quiet
  quiet=$(regval "$uninstall_key" QuietUninstallString)
  [ "$quiet" = "\"$instdir_win\\uninstall.exe\" /S" ] || fail "QuietUninstallString is '$quiet'"
  bash "$run" "$instdir/uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstaller did not start"
  "$wineserver" -w
}

# Can this Wine run 32-bit programs? (Not with wine64 alone.) The setup's exit code
# says whether its 32-bit steps ran.
if bash "$run" "$remover32" 2>/dev/null | grep -q 'Not enough arguments'; then
  can32=1 expect_rc=0
else
  can32=0 expect_rc=3
fi
echo "32-bit programs run here: $can32; the setup should exit with $expect_rc"

# Another maker's pass-thru entry, which nothing of ours may touch.
reg add "$root\\Other - Device" /v Vendor /d Other /f >/dev/null
reg add "$root\\Other - Device" /v Name /d Device /f >/dev/null

# 1. Silent install.
rc=$(run_setup "$setup" /S)
[ "$rc" = "$expect_rc" ] || { cat "$instdir/install.log" 2>/dev/null; fail "setup /S exited with $rc"; }
tr -d '\r' <"$instdir/install.log" >"$work/install.log"
for f in DravikConfig64.exe DravikConfig.exe Kestrune.exe zrbrivet.dll licence.txt uninstall.exe docs/README.md docs/passthru.md \
    docs/brivet-cli.md docs/examples/ecu.conf; do
  [ -f "$instdir/$f" ] || fail "$f is not installed"
done
# Every file as the setup's stage holds it: the 64-bit DLL in the system directory,
# the 32-bit one in the WOW64 system directory, the 32-bit programs in the install folder.
stage="$setup.stage"
cmp -s "$stage/j2534d64.dll" "$sys64/j2534d64.dll" || fail "system32\\j2534d64.dll is not the setup's"
cmp -s "$stage/j2534d32.dll" "$wow64/j2534d32.dll" || fail "syswow64\\j2534d32.dll is not the setup's"
for f in DravikConfig64.exe DravikConfig.exe Kestrune.exe zrbrivet.dll; do
  cmp -s "$stage/$f" "$instdir/$f" || fail "$f is not the setup's"
done
for f in DravikConfig.exe Kestrune.exe j2534d32.dll; do
  x86_64-w64-mingw32-objdump -f "$stage/$f" | grep -q 'file format pei-i386' || fail "$f is not a 32-bit image"
done
# The command-line tool finds zrbrivet.dll beside it.
if [ -f "$stage/brivet.exe" ]; then
  cmp -s "$stage/brivet.exe" "$instdir/brivet.exe" || fail "brivet.exe is not the setup's"
  bash "$run" "$instdir/brivet.exe" --version 2>&1 | tr -d '\r' | grep -q '^brivet 5\.' || fail "the installed brivet.exe does not run"
  # Its --help names the manual where this setup put it.
  bash "$run" "$instdir/brivet.exe" --help 2>&1 | grep -qF 'docs\brivet-cli.md' || fail "brivet.exe --help does not name docs\brivet-cli.md"
fi
ok "files in $instdir_win, system32 and syswow64"
for ini in j2534d64.INI j2534d32.INI; do
  tr -d '\r' <"$c/windows/$ini" | grep -qx '\[DefaultDirectory\]' || fail "$ini has no [DefaultDirectory]"
  tr -d '\r' <"$c/windows/$ini" | grep -qxF "PresentPath=$instdir_win" || fail "$ini has no PresentPath"
done
ok "INI files"
key=$(entry_key)
[ -n "$key" ] || fail "no device entry"
expect_value "$key" ConfigApplication "$instdir_win\\DravikConfig64.exe"
expect_value "$key" FunctionLibrary 'C:\windows\system32\j2534d64.dll'
expect_value "$key" LoggingDirectory "$instdir_win"
expect_value "$key" IPAddress 192.168.1.1
expect_value "$key" PortNum 0x1b58
expect_value "$key" APIVersion 04.04
ok "device entry $key"
expect_value "$uninstall_key" DisplayName 'Korvane Dravik pass-thru device'
expect_value "$uninstall_key" DisplayVersion 5.0.0
expect_value "$uninstall_key" InstallLocation "$instdir_win"
expect_value "$uninstall_key" UninstallString "\"$instdir_win\\uninstall.exe\""
ok "uninstall key"
[ -f "$shortcut" ] || fail "no Start-menu entry"
# The install log: the commands of both utilities, and what the 32-bit steps did.
grep -qxF "Running: \"$instdir_win\\DravikConfig64.exe\" /m" "$work/install.log" || fail "log: no DravikConfig64.exe /m"
if [ "$can32" = 0 ]; then
  grep -qF "Not run: \"$instdir_win\\DravikConfig.exe\" /m (this machine runs no 32-bit programs" "$work/install.log" ||
    fail "log: the 32-bit utility"
  grep -q '^The remover (a 32-bit program) cannot run on this machine' "$work/install.log" || fail "log: the 32-bit remover"
else
  grep -qxF "Running: \"$instdir_win\\DravikConfig.exe\" /m" "$work/install.log" || fail "log: no DravikConfig.exe /m"
  reg query "$root" /reg:32 | grep -q . || fail "no 32-bit device entry"
fi
ok "install log"

# 2. A J2534 application: brivet-sim on loopback, the entry pointed at it.
"$WINE64" "$sim" --port 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | tr -d '\r')
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "brivet-sim ended"
  sleep 0.1
done
[ -n "$port" ] || fail "brivet-sim did not start"
reg add "$key" /v IPAddress /d 127.0.0.1 /f >/dev/null
reg add "$key" /v PortNum /t REG_DWORD /d "$port" /f >/dev/null
env -u BRIVET_PASSWORD -u BRIVET_USER bash "$run" "$host" 2>&1 | tr -d '\r' >"$work/host.log" || true
grep -q '^ok: VIN ZRB0SIM0000000001$' "$work/host.log" || { cat "$work/host.log"; fail "the host program read no VIN"; }
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=
ok "the host program read the VIN through the installed DLL"

# 3. Upgrade over it: the edited address and port stay.
rc=$(run_setup "$setup" /S)
[ "$rc" = "$expect_rc" ] || fail "the upgrade exited with $rc"
[ "$(entry_key)" = "$key" ] || fail "the upgrade made another entry"
expect_value "$key" IPAddress 127.0.0.1
expect_value "$key" PortNum "0x$(printf '%x' "$port")"
expect_value "$key" ConfigApplication "$instdir_win\\DravikConfig64.exe"
ok "the upgrade kept IPAddress and PortNum"

# 4. Silent uninstall. A file of the user's in the install folder stays, with the
#    folder; the other maker's entry stays.
echo "mine" >"$instdir/notes.txt"
uninstall
[ "$(ls -A "$instdir")" = notes.txt ] || fail "left in the install folder: $(ls -A "$instdir" | tr '\n' ' ')"
for f in "$sys64/j2534d64.dll" "$wow64/j2534d32.dll" "$c/windows/j2534d64.INI" "$c/windows/j2534d32.INI" "$shortcut"; do
  [ ! -e "$f" ] || fail "left behind: $f"
done
[ -z "$(entry_key)" ] || fail "the device entry is left"
reg query "$root" /reg:32 | grep -q 'Korvane' && fail "a 32-bit device entry is left"
reg query "$uninstall_key" | grep -q . && fail "the uninstall key is left"
[ "$(regval "$root\\Other - Device" Vendor)" = Other ] || fail "the other maker's entry is gone"
ok "uninstall removed ours and kept the rest"
rm -rf "$c/Program Files/Korvane"

# 5. An earlier package, registered with the first key of the setup's table, whose
#    uninstaller is the remover tests' stand-in.
legacy=$(sed -n 's/^ *!insertmacro ZR_LEGACY_PACKAGE "\(.*\)"$/\1/p' "$src/installer/windows/legacy-packages.nsh" | head -n 1)
[ -n "$legacy" ] || fail "no key in legacy-packages.nsh"
mkdir -p "$c/ZRTest/Old Package"
cp "$fake_uninstaller" "$c/ZRTest/Old Package/uninst.exe"
reg add "HKLM\\$legacy" /v UninstallString /d '"C:\ZRTest\Old Package\uninst.exe" /S' /f >/dev/null
rc=$(run_setup "$setup_x64_remover" /S)
tr -d '\r' <"$instdir/install.log" >"$work/install2.log"
[ "$rc" = "$expect_rc" ] || { cat "$work/install2.log"; fail "setup over the earlier package exited with $rc"; }
tr -d '\r' <"$c/ZRTest/runs.log" >"$work/runs.log" 2>/dev/null || true
grep -qxF 'original|C:\ZRTest\Old Package\uninst.exe|"C:\ZRTest\Old Package\uninst.exe" /S|0' "$work/runs.log" ||
  { cat "$work/runs.log"; fail "the earlier package's uninstaller did not run"; }
[ "$(wc -l <"$work/runs.log")" = 1 ] || fail "the uninstaller ran $(wc -l <"$work/runs.log") times"
grep -qxF "  | Found UninstallKey:" "$work/install2.log" || { cat "$work/install2.log"; fail "log: the remover's output"; }
grep -qxF "  | $legacy" "$work/install2.log" || fail "log: the key"
grep -qxF '  | "C:\ZRTest\Old Package\uninst.exe" /S' "$work/install2.log" || fail "log: the command line"
grep -qxF "  the remover started the package's uninstaller" "$work/install2.log" || fail "log: the result"
ok "the remover ran the earlier package's uninstaller, and the log shows it"
uninstall
[ ! -e "$instdir" ] || fail "left after the second uninstall: $(ls -A "$instdir" | tr '\n' ' ')"
ok "all steps passed"
