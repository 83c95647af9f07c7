#!/usr/bin/env bash
# Instructions per character of planning, splitting and writing the
# 1000-character texts of codec_bench, counted by callgrind (exact, unlike
# wall time on a shared machine). Usage: run_text_callgrind.sh <codec_bench>
set -euo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
names=$("$bench" --benchmark_list_tests=true | grep '^BM_Text1000')
printf '%-24s %10s %8s\n' benchmark instr/char calls
for name in $names; do
  out=$work/${name//\//_}.out
  valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect='*EncodeWholeText*' "$bench" \
    --benchmark_filter="^$name\$" --benchmark_min_time=0.001 >/dev/null 2>&1
  total=$(callgrind_annotate "$out" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  # Names are compressed: the first mention gives "(id) name", later ones
  # only "(id)".
  id=$(sed -n 's/^c\{0,1\}fn=\(([0-9]*)\) .*EncodeWholeText.*/\1/p' "$out" |
       head -1)
  calls=$(awk -v id="cfn=$id" '$1 == id {getline; split($1, c, "="); n += c[2]}
                              END {print n + 0}' "$out")
  printf '%-24s %10.1f %8d\n' "$name" "$(echo "$total / $calls / 1000" | bc -l)" "$calls"
done
