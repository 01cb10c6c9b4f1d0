#!/usr/bin/env bash
# Feeds the Brivet dissector captures made with text2pcap (frames split across
# TCP segments, several frames in one segment) and compares tshark's field
# output with the expected table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lua=$here/../../tools/wireshark/brivet.lua
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work   # a clean profile: no personal settings of the machine

text2pcap -q -D -T 7000,50000 "$here/segments.txt" "$work/segments.pcap"
tshark -r "$work/segments.pcap" -X lua_script:"$lua" -Y brivet -T fields -E separator=/t -E aggregator=, \
  -e frame.number -e brivet.type -e brivet.src -e brivet.dst -e brivet.cmd_name -e brivet.context \
  -e brivet.rc -e brivet.rc_text -e brivet.data.header -e brivet.data.data \
  2>/dev/null >"$work/actual.tsv"
grep -v '^#' "$here/expected.tsv" >"$work/expected.tsv"
if ! diff -u "$work/expected.tsv" "$work/actual.tsv"; then
  echo "dissector output differs from the expected table"
  exit 1
fi

# The text and event fields of the last segment.
text=$(tshark -r "$work/segments.pcap" -X lua_script:"$lua" -Y 'brivet.type == 6' -T fields -e brivet.text 2>/dev/null)
[ "$text" = "hello" ] || { echo "text frame read as '$text'"; exit 1; }
ev=$(tshark -r "$work/segments.pcap" -X lua_script:"$lua" -Y 'brivet.type == 4' -T fields -e brivet.event -e brivet.timestamp 2>/dev/null)
[ "$ev" = "$(printf '4\t42')" ] || { echo "event frame read as '$ev'"; exit 1; }

# The same traffic on a port that is not Brivet's: the heuristic on the frame
# header finds it; with the heuristic off nothing is Brivet until "Decode As".
fields() {
  tshark -r "$1" -X lua_script:"$lua" "${@:2}" -Y brivet -T fields -E separator=/t -E aggregator=, \
    -e frame.number -e brivet.type -e brivet.src -e brivet.dst -e brivet.cmd_name -e brivet.context \
    -e brivet.rc -e brivet.rc_text -e brivet.data.header -e brivet.data.data 2>/dev/null
}
text2pcap -q -D -T 40123,50000 "$here/segments.txt" "$work/other-port.pcap"
fields "$work/other-port.pcap" >"$work/heuristic.tsv"
diff -u "$work/expected.tsv" "$work/heuristic.tsv" || { echo "the heuristic does not find Brivet on port 40123"; exit 1; }
fields "$work/other-port.pcap" --disable-heuristic brivet_tcp >"$work/off.tsv"
[ ! -s "$work/off.tsv" ] || { echo "Brivet found on port 40123 with the heuristic off:"; cat "$work/off.tsv"; exit 1; }
fields "$work/other-port.pcap" --disable-heuristic brivet_tcp -d tcp.port==40123,brivet >"$work/decode-as.tsv"
diff -u "$work/expected.tsv" "$work/decode-as.tsv" || { echo "Decode As does not make port 40123 Brivet"; exit 1; }

# Other TCP traffic is left alone: text, and binary whose first bytes come
# close to a header (unknown frame type, node types or reserved byte).
cat >"$work/foreign.txt" <<'HEX'
O
0000 47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a
0010 0d 0a
I
0000 01 00 03 00 00 08 07 00 00 00 00 00 00 00 00 00
O
0000 03 00 09 00 00 04 01 00 01 00 00 00
I
0000 01 00 03 00 00 08 02 01 01 00 00 00 00 00 00 00
HEX
text2pcap -q -D -T 8080,50002 "$work/foreign.txt" "$work/foreign.pcap"
fields "$work/foreign.pcap" >"$work/foreign.tsv"
[ ! -s "$work/foreign.tsv" ] || { echo "the heuristic claims foreign traffic:"; cat "$work/foreign.tsv"; exit 1; }

# The payloads, on another port again: bus frames go to Wireshark's CAN
# dissector (CAN FD above 8 bytes), transport messages to UDS.
text2pcap -q -D -T 40123,50001 "$here/payloads.txt" "$work/payloads.pcap"
payloads() {
  tshark -r "$work/payloads.pcap" -X lua_script:"$lua" "$@" -T fields -E separator=/t -E aggregator=, \
    -e frame.number -e brivet.data.header -e can.id -e can.flags.xtd -e can.len -e uds.sid -e uds.reply \
    -e uds.rdbi.data_identifier 2>/dev/null
}
payloads >"$work/payloads.tsv"
grep -v '^#' "$here/payloads_expected.tsv" >"$work/payloads_expected.tsv"
diff -u "$work/payloads_expected.tsv" "$work/payloads.tsv" || { echo "payloads handed on differently"; exit 1; }
frames() { tshark -r "$work/payloads.pcap" -X lua_script:"$lua" "${@:2}" -Y "$1" -T fields -e frame.number 2>/dev/null | tr '\n' ' '; }
[ "$(frames canfd)" = "4 " ] || { echo "CAN FD frames: '$(frames canfd)', expected '4 '"; exit 1; }
[ "$(frames 'uds.sid == 0x22 && uds.rdbi.data_identifier == 0xf190')" = "5 6 " ] ||
  { echo "the VIN read is not a UDS ReadDataByIdentifier"; exit 1; }
# The Info column: each frame's summary with what CAN or UDS made of it, also
# for the second of two frames in one segment.
info=$(tshark -r "$work/payloads.pcap" -X lua_script:"$lua" -T fields -e _ws.col.Info 2>/dev/null)
for want in '3.0 > 34.1 data 000007E0 [3]: Request Read Data By Identifier 0xf190' \
            '1.1 > 3.0 data 18DAF110 [8]: Ext. ID: 417001744 (0x18daf110), Length: 8 | 1.1 > 3.0 data 00000123 [1]: Ext. ID: 291 (0x123), Length: 1'; do
  grep -qxF "$want" <<<"$info" || { echo "no Info line '$want' in:"; echo "$info"; exit 1; }
done
[ "$(frames 'can || uds' -o brivet.payloads:FALSE)" = "" ] || { echo "payloads handed on with brivet.payloads off"; exit 1; }

# A raw ISO 15765 frame on the bus reaches UDS through Wireshark's own
# settings: identifiers for ISO 15765, and "Decode As" ISO 15765 -> UDS.
mkdir -p "$work/.config/wireshark"
echo 'decode_as_entry: iso15765.subdissector,0,(none),UDS' >"$work/.config/wireshark/decode_as_entries"
[ "$(frames 'iso15765 && uds.sid == 0x22 && uds.rdbi.data_identifier == 0xf190' -o iso15765.can.ids:0x7e0)" = "1 " ] ||
  { echo "the ISO 15765 single frame on 7E0 does not reach UDS"; exit 1; }
echo "dissector: all fields as expected"
