#!/usr/bin/env bash
# The demo: builds the product, starts the device simulator brivet-sim on a
# free loopback port and runs one session against it with brivet-demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target brivet-sim brivet-demo >/dev/null
bin=build/native/bin

log=$(mktemp)
"$bin/brivet-sim" --port 0 --traffic 50 >"$log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$log"' EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "brivet-sim did not start:"; cat "$log"; exit 1; }
echo "== brivet-sim is listening on 127.0.0.1:$port"
echo
"$bin/brivet-demo" --port "$port" "$@"
echo
echo "== what brivet-sim saw:"
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sed 's/^/   /' "$log"
