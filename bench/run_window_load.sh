#!/usr/bin/env bash
# The window's load test against the headless one, round after round, back to
# back against the same minimal server, then a memory run of the window.
#   bench/run_window_load.sh [rounds=5] [ms=3000] [memory_ms=10000]
# Builds nothing ($BUILD/bench/{load/component_load,window/window_load}).
# Every step is bounded by `timeout`.
set -euo pipefail
ROUNDS=${1:-5}
MS=${2:-3000}
MEM_MS=${3:-10000}
BUILD=${BUILD:-$(dirname "$0")/../build-win}
COMP=$BUILD/bench/load/component_load
WIN=$BUILD/bench/window/window_load
LIMIT=$((MS / 1000 + 40))
for b in "$COMP" "$WIN"; do
  [[ -x $b ]] || { echo "missing $b: build it first" >&2; exit 2; }
done
export QT_QPA_PLATFORM=offscreen

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# Rates are round trips per second; *_us is process CPU per round trip;
# late_* is how late a 50 ms timer fired, input_max the slowest posted key or
# click, paints the repaints of Memo1 during the test, flush_ms the time
# spent appending the log.
COLS=(comp comp_us window win_us ratio late_p99 late_max input_max paints gap_max flush_ms)
HDR='%-6s %7s %7s %7s %7s %6s %8s %8s %9s %6s %7s %8s\n'
printf "$HDR" round "${COLS[@]}"
declare -A V
for r in $(seq "$ROUNDS"); do
  out=$(timeout $LIMIT "$COMP" --ms "$MS" 2>/dev/null)
  c=$(field rate "$out"); cu=$(field cpu_us_per_rt "$out")
  out=$(timeout $LIMIT "$WIN" --ms "$MS" 2>/dev/null)
  row=("$c" "$cu" "$(field rate "$out")" "$(field cpu_us_per_rt "$out")"
       "$(awk -v a="$(field rate "$out")" -v b="$c" 'BEGIN{printf "%.3f", a/b}')"
       "$(field late_p99_ms "$out")" "$(field late_max_ms "$out")"
       "$(field input_max_ms "$out")" "$(field paints "$out")"
       "$(field paint_gap_max_ms "$out")" "$(field flush_total_ms "$out")")
  [[ $(field input_seen "$out") == "$(field input_posted "$out")" ]] ||
    echo "round $r: input lost: $out" >&2
  printf "$HDR" "$r" "${row[@]}"
  for i in "${!COLS[@]}"; do V[${COLS[$i]}]+="${row[$i]} "; done
done
med=()
for c in "${COLS[@]}"; do med+=("$(tr ' ' '\n' <<<"${V[$c]}" | grep . | median)"); done
printf "$HDR" median "${med[@]}"

echo
echo "window memory, ${MEM_MS} ms load test:"
timeout $((MEM_MS / 1000 + 40)) "$WIN" --ms "$MEM_MS" 2>/dev/null | tr ' ' '\n' |
  grep -E '^(sent|rate|late_|input_|paints|paint_gap|flush|idle_|end_|cleared_|heap_|log_|rss_|per_second)' | paste -sd' '
