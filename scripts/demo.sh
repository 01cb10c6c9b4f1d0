#!/usr/bin/env bash
# The demo: builds the product and shows what it built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" >/dev/null
echo "Built in build/native:"
ls build/native/bin build/native/lib | sed 's/^/  /'
if [ -x build/native/bin/brivet-demo ]; then
  exec build/native/bin/brivet-demo "$@"
fi
