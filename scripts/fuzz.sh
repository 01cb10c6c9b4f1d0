#!/usr/bin/env bash
# A longer fuzz run: bash scripts/fuzz.sh [seconds per target] [target ...]
# Builds the fuzz preset (clang, libFuzzer, address + undefined sanitizers) and
# runs each target for the given time (default 600 s) over its committed seed
# corpus; new inputs collect in build/fuzz/work/<target>/corpus, any crash in
# build/fuzz/work/<target>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_receive_stream fuzz_config_response fuzz_entry_registry fuzz_remover fuzz_speed_response
  fuzz_event_names fuzz_bus_load_stats fuzz_schedule_completion fuzz_program_responses)
cmake --preset fuzz -DZR_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
for t in "${targets[@]}"; do
  echo "==== $t: $seconds s"
  bash tests/fuzz/run.sh "build/fuzz/bin/$t" "tests/fuzz/corpus/$t" "build/fuzz/work/$t" "$seconds" 2>&1 |
    grep -E '^(Done|stat::|==[0-9]+==ERROR|SUMMARY|fuzz check)' || true
  test "${PIPESTATUS[0]}" -eq 0
done
