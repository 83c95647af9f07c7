#!/usr/bin/env bash
# Instructions per call of the codec beside a plain hand-written encoder and
# decoders for the same bytes, counted by callgrind (exact and repeatable,
# unlike time on a shared machine). Two run lengths per case, so start-up
# and the warm-up call cancel out.
#   bench/run_codec_callgrind.sh [codec_count binary] [label]
set -euo pipefail
bin=${1:-$(dirname "$0")/../build/bench/codec_count}
label=${2:-}
[[ -x $bin ]] || { echo "missing $bin: build it first" >&2; exit 2; }
"$bin" --check >/dev/null || { echo "codec and reference disagree" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of the whole run, counted only inside the case's function.
count() {  # case iterations function
  local out=$work/$1.$2.out
  timeout 300 valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect="$3" "$bin" "$1" "$2" >/dev/null 2>&1
  callgrind_annotate "$out" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}

per_call() {  # case function
  local a b
  a=$(count "$1" 1000 "$2")
  b=$(count "$1" 3000 "$2")
  echo $(((b - a) / 2000))
}

row() {  # what case function ref_case ref_function target
  local c r
  c=$(per_call "$2" "$3")
  r=$(per_call "$4" "$5")
  printf '%-28s %10s %10s %8s %8s\n' "$1" "$c" "$r" \
    "$(awk -v a="$c" -v b="$r" 'BEGIN{printf "%.2f", a/b}')" "$6"
}

[[ -n $label ]] && echo "$label"
printf '%-28s %10s %10s %8s %8s\n' "instructions per call" codec hand ratio target
# Patterns name one function each: a nested match would toggle counting off.
row "encode load-test submit_sm" encode_submit '*CodecEncode*' \
  encode_submit_ref '*RefEncode*' "<=300"
# DecodePDU into TPDU's strings, kept for comparison with earlier figures.
row "decode submit_sm_resp TPDU" decode_submit_resp '*CodecDecode*' \
  decode_submit_resp_ref '*RefDecodeResp*' "-"
row "decode receipt TPDU" decode_receipt '*CodecDecode*' \
  decode_receipt_ref '*RefDecodeReceipt*' "-"
# DecodePduView, what the component's receive path runs.
row "decode submit_sm_resp view" decode_submit_resp_view '*CodecDecodeView*' \
  decode_submit_resp_ref '*RefDecodeResp*' "<=100"
row "decode receipt view" decode_receipt_view '*CodecDecodeView*' \
  decode_receipt_ref '*RefDecodeReceipt*' "<=600"
