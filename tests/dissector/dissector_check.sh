#!/usr/bin/env bash
# Captures the traffic of emit_traffic on loopback and has tshark's SMPP
# dissector read it back: every PDU must decode, with no malformed packet
# and no SMPP expert warning or error.
set -euo pipefail
emit=$1
tshark=$2
work=$(mktemp -d)
cap=""
trap '[ -n "$cap" ] && kill "$cap" 2>/dev/null; rm -rf "$work"' EXIT

expected="0x00000001 0x80000001 0x00000002 0x80000002 0x00000004 0x80000004
          0x00000021 0x80000021 0x00000103 0x80000103 0x00000005 0x80000005
          0x00000015 0x80000015 0x00000006"

# capture LAYOUT: 0 clean, 1 a PDU kind was not captured, 2 a decode fault.
capture() {
  local layout=$1 port=$(( 20000 + RANDOM % 30000 ))
  local pcap=$work/$layout.pcapng caplog=$work/$layout.log
  "$tshark" -i lo -f "tcp port $port" -w "$pcap" >"$caplog" 2>&1 &
  cap=$!
  for _ in $(seq 200); do
    grep -q "Capturing on" "$caplog" && break
    sleep 0.1
  done
  # The capture runs a moment after it says so, the more so on a busy machine.
  sleep 1.5
  local args=("$port")
  [ "$layout" = payload ] && args+=(payload)
  "$emit" "${args[@]}"
  sleep 1
  kill -INT "$cap"
  wait "$cap" || true
  cap=""

  local read=("$tshark" -r "$pcap" -d "tcp.port==$port,smpp")
  local fields expert malformed
  fields=$("${read[@]}" -Y smpp -T fields -e smpp.command_id | tr ',' '\n')
  expert=$("${read[@]}" -q -z expert,warn,smpp)
  malformed=$("${read[@]}" -Y '_ws.malformed' | wc -l)
  echo "== $layout receipts: $(echo "$fields" | grep -c .) PDUs"
  echo "$fields" | sort | uniq -c
  if [ "$malformed" -ne 0 ] || echo "$expert" | grep -Eq '^(Warns|Errors)'; then
    echo "$expert"
    "${read[@]}" -Y 'smpp && (_ws.malformed || _ws.expert.severity >= warning)' -V | head -80
    return 2
  fi
  for cmd in $expected; do
    echo "$fields" | grep -qx "$cmd" || { echo "not captured: $cmd"; return 1; }
  done
}

for layout in short payload; do
  for attempt in 1 2 3; do
    rc=0
    capture "$layout" || rc=$?
    [ "$rc" -eq 0 ] && break
    [ "$rc" -eq 2 ] && exit 1
    echo "capture incomplete (attempt $attempt), trying again"
  done
  [ "$rc" -eq 0 ] || exit 1
done
echo "dissector_check: every PDU decoded cleanly"
