#!/usr/bin/env bash
# The load test's round trip over TLS against plain TCP, in one run: the
# same headless component_load against the bundled simulator in its own
# process, plain (A) and TLS (B) in interleaved rounds A B A B ..., so that
# drift of the machine falls on both alike. Prints each round, then the
# medians with their ranges and the TLS/plain ratio.
#   bench/run_tls_load.sh [rounds=7] [ms=3000]
# The certificates are made for this run with the openssl command and
# removed at the end. Builds nothing; every step is bounded by `timeout`.
set -euo pipefail
source "$(dirname "$0")/announced_port.sh"
ROUNDS=${1:-7}
MS=${2:-3000}
BUILD=${BUILD:-$(dirname "$0")/../build}
COMP=$BUILD/bench/load/component_load
SIM=$BUILD/tools/smscsim/smscsim
LIMIT=$((MS / 1000 + 30))
for b in "$COMP" "$SIM"; do
  [[ -x $b ]] || { echo "missing $b: build it first" >&2; exit 2; }
done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

curve=ec_paramgen_curve:prime256v1
openssl req -x509 -newkey ec -pkeyopt $curve -nodes -keyout "$WORK/ca.key" \
  -out "$WORK/ca.pem" -days 1 -subj "/CN=bench CA" 2>/dev/null
openssl req -newkey ec -pkeyopt $curve -nodes -keyout "$WORK/server.key" \
  -out "$WORK/server.csr" -subj "/CN=localhost" 2>/dev/null
echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$WORK/ext.cnf"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -days 1 -extfile "$WORK/ext.cnf" -out "$WORK/server.pem" 2>/dev/null

# Starts a simulator with extra arguments; sets SIM_PORT.
start_sim() {
  local out=$WORK/sim${#PIDS[@]}
  timeout $((LIMIT * ROUNDS * 2 + 60)) "$SIM" --port 0 --quiet "$@" >"$out" 2>&1 &
  PIDS+=($!)
  SIM_PORT=$(announced_port "$out" simulator) || exit 1
}
start_sim
PLAIN=$SIM_PORT
start_sim --tls-cert "$WORK/server.pem" --tls-key "$WORK/server.key"
TLS=$SIM_PORT

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
range() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }

HDR='%-6s %10s %9s %10s %9s %7s\n'
printf "$HDR" round plain_rt/s plain_us tls_rt/s tls_us ratio
A=(); AU=(); B=(); BU=(); R=()
for r in $(seq "$ROUNDS"); do
  out=$(timeout $LIMIT "$COMP" --ms "$MS" --port "$PLAIN")
  a=$(field rate "$out"); au=$(field cpu_us_per_rt "$out")
  out=$(timeout $LIMIT "$COMP" --ms "$MS" --port "$TLS" --tls-ca "$WORK/ca.pem")
  b=$(field rate "$out"); bu=$(field cpu_us_per_rt "$out")
  [[ $(field transport "$out") == tls ]] || { echo "the TLS round ran without TLS" >&2; exit 1; }
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN{printf "%.3f", b/a}')
  printf "$HDR" "$r" "$a" "$au" "$b" "$bu" "$ratio"
  A+=("$a"); AU+=("$au"); B+=("$b"); BU+=("$bu"); R+=("$ratio")
done
col() { printf '%s\n' "$@"; }
printf "$HDR" median "$(col "${A[@]}" | median)" "$(col "${AU[@]}" | median)" \
  "$(col "${B[@]}" | median)" "$(col "${BU[@]}" | median)" "$(col "${R[@]}" | median)"
printf "$HDR" range "$(col "${A[@]}" | range)" "$(col "${AU[@]}" | range)" \
  "$(col "${B[@]}" | range)" "$(col "${BU[@]}" | range)" "$(col "${R[@]}" | range)"
