#!/usr/bin/env bash
# One fuzz run: run.sh <target> <seed corpus> <work folder> <seconds> [libFuzzer options]
# New inputs go to the work folder; the committed seed corpus is only read.
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus" "$work/artifacts"
exec "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
