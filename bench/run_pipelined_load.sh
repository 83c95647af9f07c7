#!/usr/bin/env bash
# The windowed sender (QueueMessage) with window 1, 10 and 100 against the
# simulator in its own process, interleaved round after round, then its
# memory with 10,000 messages queued and with window 100 in flight.
#   bench/run_pipelined_load.sh [rounds=5] [ms=3000]
# Builds nothing ($BUILD/bench/load/pipelined_load, $BUILD/tools/smscsim).
# Every step is bounded by `timeout`.
set -euo pipefail
ROUNDS=${1:-5}
MS=${2:-3000}
BUILD=${BUILD:-$(dirname "$0")/../build}
PIPE=$BUILD/bench/load/pipelined_load
SIM=$BUILD/tools/smscsim/smscsim
WINDOWS=(1 10 100)
LIMIT=$((MS / 1000 + 30))
for b in "$PIPE" "$SIM"; do
  [[ -x $b ]] || { echo "missing $b: build it first" >&2; exit 2; }
done

SIM_PID=
SIM_OUT=$(mktemp)
stop_sim() {
  if [[ -n $SIM_PID ]]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  SIM_PID=
}
trap 'stop_sim; rm -f "$SIM_OUT"' EXIT
start_sim() {
  : >"$SIM_OUT"
  timeout $((LIMIT * 8)) "$SIM" --port 0 --quiet >"$SIM_OUT" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 50); do
    SIM_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$SIM_OUT")
    [[ -n $SIM_PORT ]] && return 0
    sleep 0.1
  done
  echo "simulator did not start" >&2; exit 1
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
stats() {  # [printf format] -> median [min..max]
  local f=${1:-%.0f}
  sort -g | awk -v f="$f" '{a[NR]=$1} END {m = NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2;
    printf f " [" f ".." f "]", m, a[1], a[NR]}'
}

# Messages settled per second; us = process CPU per message. A fresh
# simulator per round; the windows take turns inside each round.
declare -A RATE US
printf '%-6s' round; for w in "${WINDOWS[@]}"; do printf ' %9s %7s' "w$w" "us"; done; echo
for r in $(seq "$ROUNDS"); do
  start_sim
  printf '%-6s' "$r"
  for w in "${WINDOWS[@]}"; do
    out=$(timeout $LIMIT "$PIPE" --port "$SIM_PORT" --window "$w" --ms "$MS")
    RATE[$w]+="$(field rate "$out") "; US[$w]+="$(field cpu_us_per_msg "$out") "
    printf ' %9s %7s' "$(field rate "$out")" "$(field cpu_us_per_msg "$out")"
  done
  echo
  stop_sim
done
for w in "${WINDOWS[@]}"; do
  printf 'window %-4s rate %s  cpu_us %s\n' "$w" \
    "$(tr ' ' '\n' <<<"${RATE[$w]}" | grep . | stats)" \
    "$(tr ' ' '\n' <<<"${US[$w]}" | grep . | stats %.2f)"
done

echo
echo "memory: 10,000 queued before the bind, then window 100 in flight:"
start_sim
timeout $((LIMIT + 60)) "$PIPE" --port "$SIM_PORT" --memory --queued 10000 --window 100 --ms "$MS" |
  tr ' ' '\n' | grep -E '^(queued|base_|queued_|heap_bytes|drain|drained_|window_full|in_flight_mid|end_)' | paste -sd' '
stop_sim
