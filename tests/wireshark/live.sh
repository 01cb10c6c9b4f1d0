#!/usr/bin/env bash
# The Brivet dissector on a live capture: brivet-sim on a free loopback port,
# dumpcap on the loopback interface filtered to that port, one short session
# of the live client, then tshark's reading of every Brivet frame compared
# with live_expected.tsv (found by the heuristic: the port is not Brivet's
# default), and of the CAN and UDS messages they carry.
#
# usage: live.sh BRIVET-SIM LIVE-CLIENT
# Exits 77 (skipped) when this machine does not let us capture on loopback.
set -euo pipefail
sim=$1
client=$2
here=$(cd "$(dirname "$0")" && pwd)
lua=$here/../../tools/wireshark/brivet.lua
work=$(mktemp -d)
export HOME=$work   # a clean profile: no personal settings of the machine
sim_pid=
cap_pid=
cleanup() {
  [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null && wait "$cap_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; for f in sim.log capture.log client.log; do [ -s "$work/$f" ] && sed "s/^/  $f: /" "$work/$f"; done; exit 1; }

# The loopback interface must be there and capturable.
dumpcap -D >"$work/interfaces" 2>&1 || skip "dumpcap cannot list interfaces: $(head -1 "$work/interfaces")"
grep -qw lo "$work/interfaces" || skip "no loopback interface 'lo' to capture on"

# The simulator on a free port, which it reports on its first line.
"$sim" --port 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log")
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "brivet-sim did not start"
  sleep 0.05
done
[ -n "$port" ] || fail "brivet-sim reported no port"

# Packets in the capture file so far (0 before it exists).
packets() {
  [ -s "$work/live.pcapng" ] || { echo 0; return; }
  capinfos -c -M "$work/live.pcapng" 2>/dev/null | awk '/Number of packets/ { n = $NF } END { print n + 0 }'
}

# The capture; it is ready once a probe connection shows up in the file.
dumpcap -q -i lo -f "tcp port $port" -w "$work/live.pcapng" >"$work/capture.log" 2>&1 &
cap_pid=$!
ready=
for _ in $(seq 1 100); do
  if ! kill -0 "$cap_pid" 2>/dev/null; then
    wait "$cap_pid" 2>/dev/null || true
    cap_pid=
    skip "capturing on loopback is not permitted here: $(grep -v '^$' "$work/capture.log" | head -2 | tr '\n' ' ')"
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$port" && exec 3>&-) 2>/dev/null || true
  if [ "$(packets)" -gt 0 ]; then
    ready=1
    break
  fi
  sleep 0.1
done
[ -n "$ready" ] || skip "the loopback capture shows no packets (capturing may be restricted here)"

"$client" "$port" >"$work/client.log" 2>&1 || fail "the live client failed"
# A marker connection after the session; the capture may show the last frames
# a moment after the client has read them.
(exec 3<>"/dev/tcp/127.0.0.1/$port" && exec 3>&-) 2>/dev/null || true
want=$(grep -vc '^#' "$here/live_expected.tsv" || true)

# One row per Brivet frame (several frames of one segment become several
# rows): tshark's PDML, one <proto name="brivet"> element per frame.
dissect() {
  tshark -r "$work/live.pcapng" -X lua_script:"$lua" -Y brivet -T pdml 2>/dev/null |
    awk -v OFS='\t' '
      function attr(line, name,   m) {
        if (match(line, name "=\"[^\"]*\"")) return substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 3)
        return ""
      }
      /<proto name="brivet"/ { inside = 1; delete v; next }
      inside && /<\/proto>/ {
        print v["brivet.type"], v["brivet.src"], v["brivet.dst"], v["brivet.cmd_name"], v["brivet.context"], \
              v["brivet.rc"], v["brivet.rc_text"], v["brivet.data.header"], v["brivet.data.data"]
        inside = 0
        next
      }
      inside && /<field / {
        name = attr($0, "name")
        v[name] = (name ~ /^brivet\.data\.(header|data)$/) ? attr($0, "value") : attr($0, "show")
      }' >"$work/actual.tsv" || true   # a file still being written ends in a cut block
}
for _ in $(seq 1 20); do
  dissect
  [ "$(wc -l <"$work/actual.tsv")" -ge "$want" ] && break
  sleep 0.2
done
kill -INT "$cap_pid"
wait "$cap_pid" 2>/dev/null || true
cap_pid=

grep -v '^#' "$here/live_expected.tsv" >"$work/expected.tsv" || true
if ! diff -u "$work/expected.tsv" "$work/actual.tsv"; then
  fail "the dissector's reading of the live capture differs from the expected table"
fi

# What the frames carry, read by Wireshark's own dissectors: the bus frames as
# CAN (29-bit 000007E0 and 000007E8: the channel's headers are 4 bytes), the transport
# exchange as a UDS ReadDataByIdentifier of the VIN and its answer.
carried() {
  tshark -r "$work/live.pcapng" -X lua_script:"$lua" -Y "$1" -T fields -E aggregator=, -e "$2" 2>/dev/null | tr '\n' ' '
}
# The CAN frames: the raw exchange, then the transport's single frame, the ECU's first frame,
# the transport's flow control and the ECU's two consecutive frames (several may share a packet).
can_ids() { carried "$1" can.id | tr ' ,' '\n\n' | sed '/^$/d' | tr '\n' ' '; }
[ "$(can_ids 'can.flags.xtd == 1')" = "2016 2024 2016 2024 2016 2024 2024 " ] &&
  [ -z "$(can_ids 'can.flags.xtd == 0')" ] || fail "CAN frames read as '$(carried can can.id)'"
[ "$(carried 'uds.sid == 0x22 && uds.rdbi.data_identifier == 0xf190' uds.reply)" = "0x00 0x01 " ] ||
  fail "the VIN read is not a UDS ReadDataByIdentifier request and reply: '$(carried uds uds.sid)'"
[ "$(carried 'uds.reply == 1' uds.rdbi.data_record)" = "5a52423053494d30303030303030303031 " ] ||
  fail "the VIN in the UDS reply reads '$(carried 'uds.reply == 1' uds.rdbi.data_record)'"
echo "live capture: $(wc -l <"$work/actual.tsv") Brivet frames as expected, CAN and UDS inside"
