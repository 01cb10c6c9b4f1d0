#!/usr/bin/env bash
# scripts/fuzz.sh over stand-in fuzz targets: a target that exits non-zero (a
# sanitizer report, a crash, a failed check, with or without the usual report
# lines) must fail the whole run, after the remaining targets have run; a run
# in which every target exits 0 succeeds.
set -uo pipefail
root=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"

stand_in() {  # name, exit code, lines to print
  local name=$1 code=$2
  shift 2
  { echo '#!/usr/bin/env bash'
    for line in "$@"; do printf 'echo %q >&2\n' "$line"; done
    echo "exit $code"; } > "$tmp/bin/$name"
  chmod +x "$tmp/bin/$name"
}
stand_in clean 0 "Done 100 runs in 1 second(s)"
stand_in leak 77 "==12==ERROR: LeakSanitizer: detected memory leaks" \
  "SUMMARY: AddressSanitizer: 65996 byte(s) leaked in 3 allocation(s)."
stand_in silent 1
stand_in later 0 "Done 7 runs in 1 second(s)"

failures=0
check() {  # description, condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

run() {  # targets...
  ZR_FUZZ_BIN="$tmp/bin" ZR_FUZZ_WORK="$tmp/work" bash "$root/scripts/fuzz.sh" 1 "$@" > "$tmp/out" 2>&1
}

run clean later
code=$?
check "a run without findings succeeds" "[ $code -eq 0 ]"

for bad in leak silent; do
  run clean "$bad" later
  code=$?
  check "a run with target '$bad' fails" "[ $code -ne 0 ]"
  check "the targets after '$bad' still run" "grep -q '^==== later' '$tmp/out'"
  check "the run names '$bad' as failed" "grep -q \"$bad\" <(grep -i fail '$tmp/out')"
done
check "the sanitizer report is shown" "run leak; grep -q 'ERROR: LeakSanitizer' '$tmp/out'"

echo "--- output of the last run:"
cat "$tmp/out"
[ $failures -eq 0 ]
