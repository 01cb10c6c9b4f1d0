#!/usr/bin/env bash
# The demo: builds the product, starts the device simulator brivet-sim on a
# free loopback port, runs one session against it with brivet-demo, then shows
# the bench engineer's tool, brivet, at work against the same simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
echo "== building brivet-sim, brivet-demo and brivet (native preset)"
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target brivet-sim brivet-demo brivet >/dev/null
bin=$PWD/build/native/bin

work=$(mktemp -d)
log=$work/brivet-sim.log
"$bin/brivet-sim" --port 0 --traffic 200 >"$log" 2>&1 &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "brivet-sim did not start:"; cat "$log"; exit 1; }
echo "== brivet-sim is listening on 127.0.0.1:$port (user brivet, password brivet)"

echo
echo "== 1. one session, frame by frame, with brivet-demo"
"$bin/brivet-demo" --port "$port" "$@"

# brivet takes the password from the environment (or asks for it), never from its arguments.
export BRIVET_PASSWORD=brivet
brivet() { "$bin/brivet" --port "$port" "$@"; }
say() { printf '\n== %s\n$ brivet %s\n' "$1" "$2"; }

say "2. who is there: the device, our client id, the library" "info"
brivet info
say "3. the device's channels" "channels"
brivet channels
say "4. the speeds channel 1 offers" "speeds 1"
brivet speeds 1
say "5. set channel 1 to preset speed 2, and read it back" "speed 1 2; brivet speed 1"
brivet speed 1 2
brivet speed 1

cat >"$work/tester-present.sched" <<'EOF'
# Three "tester present" requests to the ECU at 7E0 (11-bit), 100 ms apart.
iterations 1
ch1 0 3 100 7E0#023E00AAAAAAAAAA
EOF
say "6. dump the ECU's identifiers on channel 1 (candump's filters: the simulator's other traffic stays out) while a schedule on the device sends three requests" \
  "dump 1,7E0:7FF,7E8:7FF -t d --duration 1500 --log $work/ch1.log &  brivet schedule tester-present.sched --wait"
sed 's/^/   | /' "$work/tester-present.sched"
brivet dump 1,7E0:7FF,7E8:7FF -t d --duration 1500 --log "$work/ch1.log" &
dump_pid=$!
sleep 0.3
brivet schedule "$work/tester-present.sched" --wait
wait "$dump_pid"
echo "-- the same frames in candump's log format ($work/ch1.log):"
sed 's/^/   /' "$work/ch1.log"

cat >"$work/bench-can0.log" <<'EOF'
(1715000000.000000) can0 7E0#0210030000000000
(1715000000.250000) can0 7E0#023E000000000000
(1715000000.500000) can0 7E0#023E000000000000
EOF
say "7. replay a log that candump -l wrote on another bench (interface can0) onto channel 1 with its timing, like canplayer; a dump in another session shows the requests and the ECU's answers" \
  "dump 1,7E0:7FF,7E8:7FF -t z --count 6 &  brivet play bench-can0.log 1=can0"
sed 's/^/   | /' "$work/bench-can0.log"
brivet dump 1,7E0:7FF,7E8:7FF -t z --count 6 --duration 5000 &
dump_pid=$!
sleep 0.3
brivet play "$work/bench-can0.log" 1=can0
wait "$dump_pid"

say "8. read the VIN from the ECU over ISO 15765 transport (11-bit request 7E0, reply 7E8)" "usdt 1 7E0#22F190 --reply-id 7E8"
brivet usdt 1 7E0#22F190 --reply-id 7E8

head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/program.bin"
say "9. upload a 2 MiB program file to the device" "upload program.bin --name demo.bin --force --exec"
brivet upload "$work/program.bin" --name demo.bin --force --exec

echo
echo "== what brivet-sim saw:"
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
# Repeated lines once, with their count.
awk 'function flush() { if (n > 1) printf "   %s   (%d times)\n", prev, n; else if (n) printf "   %s\n", prev }
     $0 == prev { n++; next } { flush(); prev = $0; n = 1 } END { flush() }' "$log" | tail -n 25
