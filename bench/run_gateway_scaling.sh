#!/usr/bin/env bash
# smppgw throughput with 1, 2 and 4 gateway processes, each with one bind to
# a simulator that caps every bind (ESME_RTHROTTLED beyond), and the cost of
# the Redis path against smppcli sending straight to the simulator.
#   bench/run_gateway_scaling.sh [requests=4000] [per_bind_rate=500]
# Everything on loopback; every step bounded by `timeout`. Builds nothing.
set -euo pipefail
N=${1:-4000}
CAP=${2:-500}
BUILD=${BUILD:-$(dirname "$0")/../build}
GW=$BUILD/tools/smppgw/smppgw
SEND=$BUILD/tools/smppgw/smppgw-send
SIM=$BUILD/tools/smscsim/smscsim
CLI=$BUILD/tools/smppcli/smppcli
for b in "$GW" "$SEND" "$SIM" "$CLI"; do
  [[ -x $b ]] || { echo "missing $b: build it first" >&2; exit 2; }
done
command -v redis-server >/dev/null || { echo "redis-server missing" >&2; exit 2; }
DIR=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start_sim() {  # extra args...; sets SIM_PORT
  "$SIM" --port 0 --quiet --receipt-delay 50 "$@" >"$DIR/sim.out" 2>&1 &
  PIDS+=($!)
  SIM_PORT=""
  for _ in $(seq 100); do
    SIM_PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$DIR/sim.out")
    [[ -n $SIM_PORT ]] && break
    sleep 0.05
  done
}
now() { date +%s.%N; }

RPORT=$(free_port)
redis-server --port "$RPORT" --bind 127.0.0.1 --dir "$DIR" --save "" \
  --appendonly no >"$DIR/redis.out" 2>&1 &
PIDS+=($!)
sleep 0.3

printf '%-9s %8s %9s %10s\n' gateways requests seconds req/s
for G in 1 2 4; do
  redis-cli -p "$RPORT" FLUSHALL >/dev/null
  start_sim --max-rate "$CAP"
  SIMPID=${PIDS[-1]}
  GWS=()
  for i in $(seq "$G"); do
    # A little under the cap, so throttled answers stay the exception.
    "$GW" --redis "127.0.0.1:$RPORT" --name "b$i" --smsc "127.0.0.1:$SIM_PORT" \
      --system-id bench --window 20 --max-rate $((CAP * 95 / 100)) \
      2>"$DIR/gw$i.err" &
    GWS+=($!)
  done
  sleep 0.5
  t0=$(now)
  timeout 300 "$SEND" --redis "127.0.0.1:$RPORT" --from 1234 --to 4600 \
    --text "bench {n}" --count "$N" --no-receipt --timeout 30 >/dev/null || true
  t1=$(now)
  for p in "${GWS[@]}"; do kill -TERM "$p"; wait "$p" || true; done
  kill "$SIMPID"; wait "$SIMPID" 2>/dev/null || true
  awk -v g="$G" -v n="$N" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%-9s %8d %9.2f %10.0f\n", g, n, b-a, n/(b-a) }'
done

# Cost per request, no cap: the same simulator, through one gateway and
# straight from smppcli (which does not wait for answers between submits).
echo
start_sim
SIMPID=${PIDS[-1]}
redis-cli -p "$RPORT" FLUSHALL >/dev/null
"$GW" --redis "127.0.0.1:$RPORT" --name c1 --smsc "127.0.0.1:$SIM_PORT" \
  --system-id bench --window 50 2>"$DIR/c1.err" &
C1=$!
sleep 0.5
t0=$(now)
timeout 300 "$SEND" --redis "127.0.0.1:$RPORT" --from 1234 --to 4600 \
  --text "cost {n}" --count "$N" --no-receipt --timeout 30 >/dev/null || true
t1=$(now)
kill -TERM "$C1"; wait "$C1" || true
t2=$(now)
SMPP_PASSWORD=x timeout 300 "$CLI" send --host 127.0.0.1 --port "$SIM_PORT" \
  --system-id bench --from 1234 --to 4600 --text "direct" --count "$N" \
  --timeout 30 >/dev/null || true
t3=$(now)
awk -v n="$N" -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN {
  gw = (b - a) / n * 1e6; direct = (d - c) / n * 1e6
  printf "per request at full speed: via redis %.0f us, direct %.0f us, redis path adds %.0f us\n", gw, direct, gw - direct }'
