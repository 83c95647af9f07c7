#!/usr/bin/env bash
# Runs the load benchmarks (built beforehand in $BUILD) round after round and
# prints one table row per round, the medians, and a memory run.
#   bench/run_load.sh [rounds=5] [ms=3000] [memory_ms=10000]
# Builds nothing. Every step is bounded by `timeout`.
set -euo pipefail
ROUNDS=${1:-5}
MS=${2:-3000}
MEM_MS=${3:-10000}
BUILD=${BUILD:-$(dirname "$0")/../build-perf}
CEIL=$BUILD/bench/load/pingpong_ceiling
COMP=${COMP:-$BUILD/bench/load/component_load}  # COMP=... runs another build of it
SIM=$BUILD/tools/smscsim/smscsim
LIMIT=$((MS / 1000 + 30))
for b in "$CEIL" "$COMP" "$SIM"; do
  [[ -x $b ]] || { echo "missing $b: build it first" >&2; exit 2; }
done

SIM_PID=
SIM_OUT=$(mktemp)
stop_sim() {
  if [[ -n $SIM_PID ]]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  SIM_PID=
}
trap 'stop_sim; rm -f "$SIM_OUT"' EXIT

# Starts the simulator in its own process and sets SIM_PORT.
start_sim() {
  : >"$SIM_OUT"
  timeout $((LIMIT * 4 + MEM_MS / 1000)) "$SIM" --port 0 --quiet >"$SIM_OUT" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 50); do
    SIM_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$SIM_OUT")
    [[ -n $SIM_PORT ]] && return 0
    sleep 0.1
  done
  echo "simulator did not start" >&2; exit 1
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

# Rates are round trips per second; *_us is process CPU per round trip.
HDR='%-6s %8s %7s %8s %7s %6s %8s %8s %6s %6s\n'
printf "$HDR" round ceiling ceil_us comp_min comp_us ratio sim_ceil comp_sim ratio vs_sim
C=(); CU=(); M=(); MU=(); R1=(); S=(); P=(); R2=(); R3=()
for r in $(seq "$ROUNDS"); do
  out=$(timeout $LIMIT "$CEIL" --ms "$MS"); c=$(field rate "$out"); cu=$(field cpu_us_per_rt "$out")
  out=$(timeout $LIMIT "$COMP" --ms "$MS"); m=$(field rate "$out"); mu=$(field cpu_us_per_rt "$out")
  start_sim
  s=$(field rate "$(timeout $LIMIT "$CEIL" --ms "$MS" --port "$SIM_PORT")")
  stop_sim
  start_sim
  p=$(field rate "$(timeout $LIMIT "$COMP" --ms "$MS" --port "$SIM_PORT")")
  stop_sim
  r1=$(awk -v a="$m" -v b="$c" 'BEGIN{printf "%.3f", a/b}')
  r2=$(awk -v a="$p" -v b="$c" 'BEGIN{printf "%.3f", a/b}')
  r3=$(awk -v a="$p" -v b="$s" 'BEGIN{printf "%.3f", a/b}')
  printf "$HDR" "$r" "$c" "$cu" "$m" "$mu" "$r1" "$s" "$p" "$r2" "$r3"
  C+=("$c"); CU+=("$cu"); M+=("$m"); MU+=("$mu"); R1+=("$r1"); S+=("$s"); P+=("$p"); R2+=("$r2"); R3+=("$r3")
done
printf "$HDR" median \
  "$(printf '%s\n' "${C[@]}" | median)" "$(printf '%s\n' "${CU[@]}" | median)" \
  "$(printf '%s\n' "${M[@]}" | median)" "$(printf '%s\n' "${MU[@]}" | median)" \
  "$(printf '%s\n' "${R1[@]}" | median)" "$(printf '%s\n' "${S[@]}" | median)" \
  "$(printf '%s\n' "${P[@]}" | median)" "$(printf '%s\n' "${R2[@]}" | median)" \
  "$(printf '%s\n' "${R3[@]}" | median)"

echo
echo "memory, ${MEM_MS} ms load test:"
mem_limit=$((MEM_MS / 1000 + 30))
timeout $mem_limit "$COMP" --ms "$MEM_MS" | tr ' ' '\n' | grep -E '^(target|sent|rate|idle_|mid_|end_|heap_)' | paste -sd' '
start_sim
timeout $mem_limit "$COMP" --ms "$MEM_MS" --port "$SIM_PORT" | tr ' ' '\n' | grep -E '^(target|sent|rate|rcx_events|idle_|mid_|end_|heap_)' | paste -sd' '
stop_sim
