#!/usr/bin/env bash
# The component against plain C programs, each side in its own process as a
# client and an SMSC really run, measured in one run and interleaved round
# by round (A B A B ...), so drift on the shared machine hits both alike.
#
#   bench/run_load.sh [rounds=5] [ms=2000]
#
# Rows (rates per second; *_us = CPU of the measured process per message):
#   one at a time   c_client --inflight 1 against c_smsc, beside
#                   component_load against the same c_smsc process; free
#                   placement, then both sides pinned to different CPUs
#                   (server on CPU 0, client on CPU 1) against a second
#                   c_smsc started pinned.
#   incoming        deliver_smsc keeping 1, then 100, deliver_sm in flight,
#                   answered by c_receiver or by the component
#                   (component_receive); every message answered once.
#   extra           pingpong_ceiling: client and server threads in ONE
#                   process (the old ceiling), labelled as such.
# BASE=<dir with component_load and component_receive> adds the same rows
# for another build of the component (before/after), in the same rounds,
# and the two builds' ratio round by round.
# NOGLIB=1 adds the rows once more for this build run with QT_NO_GLIB=1
# (Qt's own UNIX event dispatcher instead of glib's), labelled "noglib".
# Builds nothing; every step is bounded by `timeout`.
set -euo pipefail
source "$(dirname "$0")/announced_port.sh"
ROUNDS=${1:-5}
MS=${2:-2000}
BUILD=${BUILD:-$(dirname "$0")/../build}
L=$BUILD/bench/load
BASE=${BASE:-}
LIMIT=$((MS / 1000 + 20))
for b in c_smsc c_client deliver_smsc c_receiver component_load component_receive pingpong_ceiling; do
  [[ -x $L/$b ]] || { echo "missing $L/$b: build it first" >&2; exit 2; }
done
if [[ -n $BASE ]]; then
  for b in component_load component_receive; do
    [[ -x $BASE/$b ]] || { echo "missing $BASE/$b" >&2; exit 2; }
  done
fi
[[ $(nproc) -ge 2 ]] || echo "note: fewer than 2 CPUs, pinned rows share one" >&2

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts a server in the background (output to $WORK/<name>.out).
start() {  # name command...
  local out=$WORK/$1.out; shift
  "$@" >"$out" 2>&1 &
  PIDS+=($!)
}
# The port a started server printed.
port_of() { announced_port "$WORK/$1.out" "server $1"; }  # name
SERVE_MS=$(((ROUNDS * (MS * 12 + 30000)) + 60000))
T=$((SERVE_MS / 1000 + 5))
start smsc_free timeout $T "$L/c_smsc" --serve-ms "$SERVE_MS"
start smsc_pin timeout $T taskset -c 0 "$L/c_smsc" --serve-ms "$SERVE_MS"
start d1 timeout $T "$L/deliver_smsc" --serve-ms "$SERVE_MS" --ms "$MS" --inflight 1
start d100 timeout $T "$L/deliver_smsc" --serve-ms "$SERVE_MS" --ms "$MS" --inflight 100
P_FREE=$(port_of smsc_free); P_PIN=$(port_of smsc_pin)
P_D1=$(port_of d1); P_D100=$(port_of d100)
D1_OUT=$WORK/d1.out
D100_OUT=$WORK/d100.out

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2" | tail -1; }
declare -A SERIES
add() { SERIES[$1]+="$2 "; }  # series value

# One incoming run: the receiver, then the sender's line for it.
incoming() {  # series out-file receiver-command...
  local name=$1 dout=$2; shift 2
  local before out line
  before=$(grep -c '^deliver ' "$dout" || true)
  out=$(timeout $LIMIT "$@")
  for _ in $(seq 50); do
    [[ $(grep -c '^deliver ' "$dout" || true) -gt $before ]] && break
    sleep 0.1
  done
  line=$(grep '^deliver ' "$dout" | tail -1)
  [[ $(field once "$line") == yes ]] || { echo "$name: not every message answered once: $line" >&2; exit 1; }
  add "$name" "$(field rate "$line")"
  add "${name}_us" "$(field cpu_us_per_msg "$out")"
}

COMPS=("comp:$L")
[[ -n $BASE ]] && COMPS+=("base:$BASE")
[[ -n ${NOGLIB:-} ]] && COMPS+=("noglib:$L")
# The environment a component row runs in.
envof() {  # name
  if [[ $1 == noglib ]]; then echo QT_NO_GLIB=1; else echo SMPP_ROW=$1; fi
}
for r in $(seq "$ROUNDS"); do
  # one at a time, free placement
  out=$(timeout $LIMIT "$L/c_client" --port "$P_FREE" --ms "$MS"); add c_free "$(field rate "$out")"; add c_free_us "$(field cpu_us_per_rt "$out")"
  for c in "${COMPS[@]}"; do
    out=$(env "$(envof "${c%%:*}")" timeout $LIMIT "${c#*:}/component_load" --port "$P_FREE" --ms "$MS")
    add "${c%%:*}_free" "$(field rate "$out")"; add "${c%%:*}_free_us" "$(field cpu_us_per_rt "$out")"
  done
  # one at a time, pinned: server CPU 0, client CPU 1
  out=$(timeout $LIMIT taskset -c 1 "$L/c_client" --port "$P_PIN" --ms "$MS"); add c_pin "$(field rate "$out")"; add c_pin_us "$(field cpu_us_per_rt "$out")"
  for c in "${COMPS[@]}"; do
    out=$(env "$(envof "${c%%:*}")" timeout $LIMIT taskset -c 1 "${c#*:}/component_load" --port "$P_PIN" --ms "$MS")
    add "${c%%:*}_pin" "$(field rate "$out")"; add "${c%%:*}_pin_us" "$(field cpu_us_per_rt "$out")"
  done
  # incoming, 1 and 100 in flight
  for w in 1 100; do
    port=$P_D1; dout=$D1_OUT
    [[ $w == 100 ]] && { port=$P_D100; dout=$D100_OUT; }
    incoming "c_in$w" "$dout" "$L/c_receiver" --port "$port"
    for c in "${COMPS[@]}"; do
      incoming "${c%%:*}_in$w" "$dout" env "$(envof "${c%%:*}")" "${c#*:}/component_receive" --port "$port"
    done
  done
  # the old in-process pair, for reference only
  out=$(timeout $LIMIT "$L/pingpong_ceiling" --ms "$MS"); add inproc "$(field rate "$out")"
  line="round $r:"
  for k in c_free comp_free c_pin comp_pin c_in1 comp_in1 c_in100 comp_in100; do
    line+=" $k=$(awk '{print $NF}' <<<"${SERIES[$k]}")"
  done
  echo "$line"
done

stats() {  # values... -> "median min max"
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {m = NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.6g %.6g %.6g", m, a[1], a[NR]}'
}
ratios() {  # series-a series-b -> per-round a/b
  local -a a b
  read -ra a <<<"${SERIES[$1]}"; read -ra b <<<"${SERIES[$2]}"
  for i in "${!a[@]}"; do awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN{printf "%.4f\n", x/y}'; done
}
row() {  # label series
  local -a v; read -ra v <<<"${SERIES[$2]}"
  read -r m lo hi <<<"$(stats "${v[@]}")"
  printf '%-44s %10s %10s %10s\n' "$1" "$m" "$lo" "$hi"
}
ratio_row() {  # label a b
  local -a v; mapfile -t v < <(ratios "$2" "$3")
  read -r m lo hi <<<"$(stats "${v[@]}")"
  printf '%-44s %10s %10s %10s\n' "$1" "$m" "$lo" "$hi"
}

echo
printf '%-44s %10s %10s %10s\n' "$ROUNDS rounds of $MS ms" median min max
echo "-- one at a time (submit_sm round trips/s)"
row "C client / C server, free" c_free
for c in "${COMPS[@]}"; do n=${c%%:*}; row "$n / C server, free" "${n}_free"; ratio_row "  $n / C, free (target >= 0.90)" "${n}_free" c_free; done
row "C client / C server, pinned" c_pin
for c in "${COMPS[@]}"; do n=${c%%:*}; row "$n / C server, pinned" "${n}_pin"; ratio_row "  $n / C, pinned (target >= 0.95)" "${n}_pin" c_pin; done
if [[ -n $BASE ]]; then
  # Paired round by round: the two builds ran seconds apart.
  ratio_row "comp / base, free (same round)" comp_free base_free
  ratio_row "comp / base, pinned (same round)" comp_pin base_pin
fi
row "CPU us per round trip: C client, free" c_free_us
for c in "${COMPS[@]}"; do n=${c%%:*}; row "CPU us per round trip: $n, free" "${n}_free_us"; done
for w in 1 100; do
  echo "-- incoming deliver_sm, $w in flight (messages/s)"
  row "C receiver" "c_in$w"
  row "  CPU us per message" "c_in${w}_us"
  for c in "${COMPS[@]}"; do
    n=${c%%:*}
    row "$n" "${n}_in$w"; ratio_row "  $n / C receiver" "${n}_in$w" "c_in$w"
    row "  CPU us per message" "${n}_in${w}_us"
  done
done
echo "-- extra, not a ceiling: client and server threads in one process"
row "pingpong_ceiling (in-process pair)" inproc
