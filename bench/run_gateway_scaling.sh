#!/usr/bin/env bash
# smppgw throughput with 1, 2 and 4 gateway processes, each with one bind to
# a simulator that caps every bind (ESME_RTHROTTLED beyond), the cost of
# the Redis path against smppcli sending straight to the simulator, and
# 1, 2 and 3 shards on a Redis Cluster of three primaries (three gateways,
# no cap).
#   bench/run_gateway_scaling.sh [requests=2000] [per_bind_rate=500] [rounds=5]
# The cases run interleaved, round after round (1 2 4 gateways, via Redis
# and direct, 1 2 3 shards), so that a machine that drifts moves every case alike;
# each line gives the median and the range over the rounds.
# Everything on loopback; every step bounded by `timeout`. Builds nothing.
set -euo pipefail
source "$(dirname "$0")/announced_port.sh"
N=${1:-2000}
CAP=${2:-500}
ROUNDS=${3:-5}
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
start_sim() {  # extra args...; sets SIM_PORT and SIMPID
  "$SIM" --port 0 --quiet --receipt-delay 50 "$@" >"$DIR/sim.out" 2>&1 &
  SIMPID=$!
  PIDS+=("$SIMPID")
  SIM_PORT=$(announced_port "$DIR/sim.out" simulator) || exit 1
}
stop() { for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
now() { date +%s.%N; }

RPORT=$(free_port)
redis-server --port "$RPORT" --bind 127.0.0.1 --dir "$DIR" --save "" \
  --appendonly no >"$DIR/redis.out" 2>&1 &
PIDS+=($!)
sleep 0.3

# A Redis Cluster of three primaries for the shard rows.
CPORTS=()
for i in 1 2 3; do
  # A cluster node also listens 10000 above its port.
  p=$(free_port)
  while ((p > 55535)); do p=$(free_port); done
  CPORTS+=("$p")
  mkdir -p "$DIR/c$p"
  redis-server --port "$p" --bind 127.0.0.1 --dir "$DIR/c$p" --save "" \
    --appendonly no --cluster-enabled yes >"$DIR/c$p.out" 2>&1 &
  PIDS+=($!)
done
for p in "${CPORTS[@]}"; do
  for i in $(seq 100); do
    redis-cli -p "$p" PING >/dev/null 2>&1 && break
    sleep 0.1
  done
done
timeout 60 redis-cli --cluster create "${CPORTS[@]/#/127.0.0.1:}" \
  --cluster-replicas 0 --cluster-yes >"$DIR/cluster.out" 2>&1 ||
  { echo "redis-cli --cluster create failed:" >&2; tail -3 "$DIR/cluster.out" >&2; exit 1; }
for i in $(seq 100); do
  redis-cli -p "${CPORTS[0]}" CLUSTER INFO | grep -q cluster_state:ok && break
  sleep 0.1
done

# Seconds for N requests through G capped gateways.
scaling_run() {
  local G=$1 t0 t1
  redis-cli -p "$RPORT" FLUSHALL >/dev/null
  start_sim --max-rate "$CAP"
  local gws=()
  for i in $(seq "$G"); do
    # A little under the cap, so throttled answers stay the exception.
    "$GW" --redis "127.0.0.1:$RPORT" --name "b$i" --smsc "127.0.0.1:$SIM_PORT" \
      --system-id bench --window 20 --max-rate $((CAP * 95 / 100)) \
      2>"$DIR/gw$i.err" &
    gws+=($!)
  done
  sleep 0.5
  t0=$(now)
  timeout 300 "$SEND" --redis "127.0.0.1:$RPORT" --from 1234 --to 4600 \
    --text "bench {n}" --count "$N" --no-receipt --timeout 30 >/dev/null || true
  t1=$(now)
  stop "${gws[@]}" "$SIMPID"
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }'
}

# Seconds for N requests at full speed through one gateway, then straight
# from smppcli (which does not wait for answers between submits), against
# one simulator without a cap.
cost_run() {
  local t0 t1 t2 t3 c1
  redis-cli -p "$RPORT" FLUSHALL >/dev/null
  start_sim
  "$GW" --redis "127.0.0.1:$RPORT" --name c1 --smsc "127.0.0.1:$SIM_PORT" \
    --system-id bench --window 50 2>"$DIR/c1.err" &
  c1=$!
  sleep 0.5
  t0=$(now)
  timeout 300 "$SEND" --redis "127.0.0.1:$RPORT" --from 1234 --to 4600 \
    --text "cost {n}" --count "$N" --no-receipt --timeout 30 >/dev/null || true
  t1=$(now)
  stop "$c1"
  t2=$(now)
  SMPP_PASSWORD=x timeout 300 "$CLI" send --host 127.0.0.1 --port "$SIM_PORT" \
    --system-id bench --from 1234 --to 4600 --text "direct" --count "$N" \
    --timeout 30 >/dev/null || true
  t3=$(now)
  stop "$SIMPID"
  echo "$t0 $t1 $t2 $t3" | awk '{ printf "%.4f %.4f\n", $2 - $1, $4 - $3 }'
}

# Seconds for N requests over S shards on the cluster through three
# gateways serving every shard, one simulator without a cap.
shard_run() {
  local S=$1 t0 t1
  for p in "${CPORTS[@]}"; do redis-cli -p "$p" FLUSHALL >/dev/null; done
  start_sim
  local gws=()
  for i in 1 2 3; do
    "$GW" --redis "127.0.0.1:${CPORTS[$((i - 1))]}" --cluster --shards "$S" \
      --name "s$i" --smsc "127.0.0.1:$SIM_PORT" --system-id bench \
      --window 50 2>"$DIR/s$i.err" &
    gws+=($!)
  done
  sleep 0.5
  t0=$(now)
  timeout 300 "$SEND" --redis "127.0.0.1:${CPORTS[0]}" --cluster \
    --shards "$S" --from 1234 --to 4600 --text "shard {n}" --count "$N" \
    --no-receipt --timeout 30 >/dev/null || true
  t1=$(now)
  stop "${gws[@]}" "$SIMPID"
  echo "$t0 $t1" | awk '{ printf "%.4f\n", $2 - $1 }'
}

: >"$DIR/samples"
for r in $(seq "$ROUNDS"); do
  for G in 1 2 4; do
    echo "scale$G $(scaling_run "$G")" >>"$DIR/samples"
  done
  read -r via direct < <(cost_run)
  echo "via $via" >>"$DIR/samples"
  echo "direct $direct" >>"$DIR/samples"
  for S in 1 2 3; do
    echo "shards$S $(shard_run "$S")" >>"$DIR/samples"
  done
  echo "round $r of $ROUNDS done" >&2
done

python3 - "$DIR/samples" "$N" "$ROUNDS" <<'EOF'
import statistics, sys
samples, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
by = {}
for line in open(samples):
    k, v = line.split()
    by.setdefault(k, []).append(float(v))
def table(title, key, cases):
    print(f"{title:<9} {'seconds':>22} {'requests/s':>24}")
    for g in cases:
        s = by[f"{key}{g}"]
        rate = [n / x for x in s]
        print(f"{g:<9} {statistics.median(s):7.2f} [{min(s):5.2f}, {max(s):5.2f}]"
              f" {statistics.median(rate):9.0f} [{min(rate):5.0f}, {max(rate):5.0f}]")
print(f"{n} requests a run, {rounds} interleaved rounds; median [min, max]")
table("gateways", "scale", (1, 2, 4))
via = [x / n * 1e6 for x in by["via"]]
direct = [x / n * 1e6 for x in by["direct"]]
adds = [a - b for a, b in zip(via, direct)]
print()
print("per request at full speed, us: median [min, max]")
for name, v in (("via redis", via), ("direct", direct),
                ("redis path adds", adds)):
    print(f"{name:<16} {statistics.median(v):6.0f} [{min(v):4.0f}, {max(v):4.0f}]")
print()
print("shards on a 3-primary cluster, 3 gateways, no cap; median [min, max]")
table("shards", "shards", (1, 2, 3))
EOF
