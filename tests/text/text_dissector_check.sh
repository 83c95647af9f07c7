#!/usr/bin/env bash
# The hand-written PDUs of text_vectors.h, put in a capture with a TCP
# header on port 2775 by text2pcap, read back by Wireshark's SMPP dissector:
# every PDU decodes, nothing is malformed, no warning or error is raised,
# and each concatenation header and each SAR set is shown.
set -euo pipefail
dump=$1
tshark=${2:-}
text2pcap=${3:-}
if [ -z "$tshark" ] || [ -z "$text2pcap" ] || [ ! -x "$tshark" ] ||
   [ ! -x "$text2pcap" ]; then
  echo "text_dissector_check: tshark or text2pcap not found; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$dump" >"$work/vectors.txt"
read -r pdus udh sar < <("$dump" --counts)
"$text2pcap" -q -T 40000,2775 "$work/vectors.txt" "$work/vectors.pcap"

read=("$tshark" -r "$work/vectors.pcap" -d tcp.port==2775,smpp)
count() { "${read[@]}" -Y "$1" 2>/dev/null | grep -c . || true; }
expert=$("${read[@]}" -q -z expert,warn 2>/dev/null)
seen=$(count smpp)
malformed=$(count _ws.malformed)
with_udh=$(count gsm_sms.udh.mm.msg_id)
with_sar=$(count smpp.sar_msg_ref_num)
echo "PDUs $seen/$pdus, with a header $with_udh/$udh, with SAR $with_sar/$sar"

fail=0
if [ "$malformed" -ne 0 ] || echo "$expert" | grep -Eq '^(Warns|Errors)'; then
  echo "$expert"
  "${read[@]}" -Y '_ws.malformed || _ws.expert.severity >= warning' -V |
    head -80
  fail=1
fi
[ "$seen" -eq "$pdus" ] || { echo "not every PDU was read"; fail=1; }
[ "$with_udh" -eq "$udh" ] || { echo "a header was not shown"; fail=1; }
[ "$with_sar" -eq "$sar" ] || { echo "a SAR set was not shown"; fail=1; }
[ "$fail" -eq 0 ] && echo "text_dissector_check: every PDU read cleanly"
exit "$fail"
