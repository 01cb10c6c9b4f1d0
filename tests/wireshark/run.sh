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
echo "dissector: all fields as expected"
