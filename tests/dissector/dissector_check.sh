#!/usr/bin/env bash
# Captures the traffic of emit_traffic on loopback and has tshark's SMPP
# dissector read it back: every PDU must decode, with no malformed packet
# and no expert warning or error.
set -euo pipefail
emit=$1
tshark=$2
work=$(mktemp -d)
trap 'kill "$cap" 2>/dev/null || true; rm -rf "$work"' EXIT

for layout in short payload; do
  port=$(( 20000 + RANDOM % 30000 ))
  pcap=$work/$layout.pcapng
  "$tshark" -i lo -f "tcp port $port" -w "$pcap" >"$work/cap.log" 2>&1 &
  cap=$!
  for _ in $(seq 100); do
    grep -q "Capturing on" "$work/cap.log" && break
    sleep 0.1
  done
  sleep 0.5
  args=("$port")
  [ "$layout" = payload ] && args+=(payload)
  "$emit" "${args[@]}"
  sleep 1
  kill -INT "$cap"
  wait "$cap" || true

  fields=$("$tshark" -r "$pcap" -d "tcp.port==$port,smpp" -Y smpp \
           -T fields -e smpp.command_id)
  expert=$("$tshark" -r "$pcap" -d "tcp.port==$port,smpp" -q -z expert,warn,smpp)
  malformed=$("$tshark" -r "$pcap" -d "tcp.port==$port,smpp" -Y '_ws.malformed' | wc -l)
  echo "== $layout receipts: $(echo "$fields" | tr ',' '\n' | grep -c .) PDUs"
  echo "$fields" | tr ',' '\n' | sort | uniq -c
  if [ "$malformed" -ne 0 ] || echo "$expert" | grep -Eq '^(Warns|Errors)'; then
    echo "$expert"
    "$tshark" -r "$pcap" -d "tcp.port==$port,smpp" -Y 'smpp && (_ws.malformed || _ws.expert.severity >= warning)' -V | head -80
    exit 1
  fi
  for cmd in 0x00000001 0x80000001 0x00000002 0x80000002 0x00000004 0x80000004 \
             0x00000021 0x80000021 0x00000103 0x80000103 0x00000005 0x80000005 \
             0x00000015 0x80000015 0x00000006; do
    echo "$fields" | tr ',' '\n' | grep -qx "$cmd" || { echo "missing $cmd"; exit 1; }
  done
done
echo "dissector_check: every PDU decoded cleanly"
