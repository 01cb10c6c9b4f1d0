#!/usr/bin/env bash
# A longer fuzz run: bash scripts/fuzz.sh [seconds per target] [target ...]
# Builds the fuzz preset (clang, libFuzzer, address + undefined sanitizers) and
# runs each target for the given time (default 600 s) over its committed seed
# corpus; new inputs collect in build/fuzz/work/<target>/corpus, any crash in
# build/fuzz/work/<target>/artifacts, each run's whole output in
# build/fuzz/work/<target>/log. Exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
# ZR_FUZZ_BIN names a folder of targets already built (nothing is built then);
# ZR_FUZZ_WORK another work folder.
bin=${ZR_FUZZ_BIN:-build/fuzz/bin}
work=${ZR_FUZZ_WORK:-build/fuzz/work}
if [ -z "${ZR_FUZZ_BIN:-}" ]; then
  cmake --preset fuzz -DZR_WERROR=ON >/dev/null
  cmake --build --preset fuzz -j "$(nproc)"
fi
# Without names: every target of the build, as tests/fuzz/CMakeLists.txt lists
# them beside the programs (fuzz_targets.txt), so that none can be left out.
if [ ${#targets[@]} -eq 0 ]; then
  list="$bin/fuzz_targets.txt"
  if [ ! -s "$list" ]; then
    echo "fuzz.sh: $list is missing: configure and build the fuzz preset (or name the targets)" >&2
    exit 2
  fi
  mapfile -t targets < <(grep -v '^$' "$list")
fi
for t in "${targets[@]}"; do
  if [ ! -x "$bin/$t" ]; then
    echo "fuzz.sh: $bin/$t is not built" >&2
    exit 2
  fi
done
# Every target runs; any target that exits non-zero (a sanitizer report, a crash,
# a failed check, a time-out) fails the whole run at the end.
failed=()
for t in "${targets[@]}"; do
  echo "==== $t: $seconds s"
  mkdir -p "$work/$t"
  status=0
  bash tests/fuzz/run.sh "$bin/$t" "tests/fuzz/corpus/$t" "$work/$t" "$seconds" > "$work/$t/log" 2>&1 || status=$?
  grep -E '^(Done|stat::|==[0-9]+==ERROR|SUMMARY|fuzz check)' "$work/$t/log" || true
  if [ "$status" -ne 0 ]; then
    echo "==== $t FAILED (exit $status): full output in $work/$t/log, the input in $work/$t/artifacts"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed in: ${failed[*]}"
  exit 1
fi
