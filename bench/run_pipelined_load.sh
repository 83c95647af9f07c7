#!/usr/bin/env bash
# The windowed sender (QueueMessage) with window 1, 10 and 100 against the
# simulator in its own process, interleaved round after round; then window
# 10 and 100 against their ceiling, a C client keeping as many in flight,
# both against the same plain C server process, free and pinned to
# different CPUs; then its memory with 10,000 messages queued and with
# window 100 in flight.
#   bench/run_pipelined_load.sh [rounds=5] [ms=3000]
# Builds nothing ($BUILD/bench/load/pipelined_load, $BUILD/tools/smscsim).
# Every step is bounded by `timeout`.
set -euo pipefail
source "$(dirname "$0")/announced_port.sh"
ROUNDS=${1:-5}
MS=${2:-3000}
BUILD=${BUILD:-$(dirname "$0")/../build}
PIPE=$BUILD/bench/load/pipelined_load
SIM=$BUILD/tools/smscsim/smscsim
CSMSC=$BUILD/bench/load/c_smsc
CCLIENT=$BUILD/bench/load/c_client
WINDOWS=(1 10 100)
LIMIT=$((MS / 1000 + 30))
for b in "$PIPE" "$SIM" "$CSMSC" "$CCLIENT"; do
  [[ -x $b ]] || { echo "missing $b: build it first" >&2; exit 2; }
done

SIM_PID=
SIM_OUT=$(mktemp)
C_PIDS=()
C_OUT=$(mktemp -d)
stop_sim() {
  if [[ -n $SIM_PID ]]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  SIM_PID=
}
stop_c() {
  for p in "${C_PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  C_PIDS=()
}
trap 'stop_sim; stop_c; rm -rf "$SIM_OUT" "$C_OUT"' EXIT
start_sim() {
  : >"$SIM_OUT"
  timeout $((LIMIT * 8)) "$SIM" --port 0 --quiet >"$SIM_OUT" 2>&1 &
  SIM_PID=$!
  SIM_PORT=$(announced_port "$SIM_OUT" simulator) || exit 1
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

# Against the ceiling: one c_smsc free, one pinned to CPU 0 (its clients
# then on CPU 1). Each round runs every row once, in turn.
c_port() { announced_port "$C_OUT/$1" "c_smsc $1" || exit 1; }  # name
SERVE_MS=$((ROUNDS * (MS * 10 + 20000) + 30000))
timeout $((SERVE_MS / 1000 + 5)) "$CSMSC" --serve-ms "$SERVE_MS" >"$C_OUT/free" 2>&1 &
C_PIDS+=($!)
timeout $((SERVE_MS / 1000 + 5)) taskset -c 0 "$CSMSC" --serve-ms "$SERVE_MS" >"$C_OUT/pin" 2>&1 &
C_PIDS+=($!)
P_FREE=$(c_port free); P_PIN=$(c_port pin)
declare -A ROW
ROWS=()
for n in 10 100; do for place in free pin; do ROWS+=("c$n$place" "w$n$place"); done; done
echo
echo "against the C pair (c_client --inflight N | component window N), msg/s:"
printf '%-6s' round; for row in "${ROWS[@]}"; do printf ' %9s' "$row"; done; echo
for r in $(seq "$ROUNDS"); do
  printf '%-6s' "$r"
  for n in 10 100; do
    for place in free pin; do
      port=$P_FREE; pin=()
      [[ $place == pin ]] && { port=$P_PIN; pin=(taskset -c 1); }
      out=$(timeout $LIMIT "${pin[@]}" "$CCLIENT" --port "$port" --ms "$MS" --inflight "$n")
      ROW[c$n$place]+="$(field rate "$out") "; printf ' %9s' "$(field rate "$out")"
      out=$(timeout $LIMIT "${pin[@]}" "$PIPE" --port "$port" --window "$n" --ms "$MS")
      ROW[w$n$place]+="$(field rate "$out") "; printf ' %9s' "$(field rate "$out")"
    done
  done
  echo
done
for n in 10 100; do
  for place in free pin; do
    c=$(tr ' ' '\n' <<<"${ROW[c$n$place]}" | grep . | stats)
    w=$(tr ' ' '\n' <<<"${ROW[w$n$place]}" | grep . | stats)
    # Ratio per round, then its median.
    ratio=$(paste <(tr ' ' '\n' <<<"${ROW[w$n$place]}" | grep .) \
                  <(tr ' ' '\n' <<<"${ROW[c$n$place]}" | grep .) |
            awk '{print $1/$2}' | stats %.3f)
    printf 'N=%-4s %-5s C %s  component %s  ratio %s\n' "$n" "$place" "$c" "$w" "$ratio"
  done
done
stop_c

echo
echo "memory: 10,000 queued before the bind, then window 100 in flight:"
start_sim
timeout $((LIMIT + 60)) "$PIPE" --port "$SIM_PORT" --memory --queued 10000 --window 100 --ms "$MS" |
  tr ' ' '\n' | grep -E '^(queued|base_|queued_|heap_bytes|drain|drained_|window_full|in_flight_mid|end_)' | paste -sd' '
stop_sim
