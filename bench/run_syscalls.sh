#!/usr/bin/env bash
# System calls (strace -c) and heap allocations (the programs' own operator
# new counter) per message of the component, on the submit round trip
# against c_smsc and on incoming deliver_sm (1 in flight) from
# deliver_smsc. System calls are the difference of a 2 s and a 1 s run,
# so start-up and shut-down cancel out.
#   bench/run_syscalls.sh [dir with component_load, component_receive]
set -euo pipefail
source "$(dirname "$0")/announced_port.sh"
BUILD=${BUILD:-$(dirname "$0")/../build}
L=$BUILD/bench/load
C=${1:-$L}
WORK=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
timeout 120 "$L/c_smsc" --serve-ms 110000 >"$WORK/s.out" 2>&1 & PIDS+=($!)
for ms in 1000 2000; do
  timeout 120 "$L/deliver_smsc" --serve-ms 110000 --ms $ms --inflight 1 >"$WORK/d$ms.out" 2>&1 & PIDS+=($!)
done
port() { announced_port "$1"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2" | tail -1; }

per_message() {  # label count1 file1 count2 file2 alloc-figure
  local -A a b
  while read -r n c; do a[$n]=$c; done < <(awk 'NR>2 && $1 !~ /^-/ && $NF != "total" {print $NF, $4}' "$3")
  while read -r n c; do b[$n]=$c; done < <(awk 'NR>2 && $1 !~ /^-/ && $NF != "total" {print $NF, $4}' "$5")
  local line="" total=0
  for n in "${!b[@]}"; do
    local d=$(( ${b[$n]} - ${a[$n]:-0} ))
    local per
    per=$(awk -v d="$d" -v m="$(( $4 - $2 ))" 'BEGIN{printf "%.2f", d/m}')
    if awk -v p="$per" 'BEGIN{exit !(p >= 0.05)}'; then line+=" $n=$per"; total=$(awk -v t="$total" -v p="$per" 'BEGIN{print t+p}'); fi
  done
  printf '%-34s syscalls/msg=%-5s (%s) allocs/msg=%s\n' "$1" "$total" "${line# }" "$6"
}

sp=$(port "$WORK/s.out")
for ms in 1000 2000; do
  out=$(timeout 60 strace -c -o "$WORK/load$ms.st" "$C/component_load" --port "$sp" --ms $ms)
  eval "n_load$ms=$(field sent "$out")"
done
alloc=$(field allocs_per_rt "$(timeout 30 "$C/component_load" --port "$sp" --ms 1000)")
lean=$(field allocs_per_rt "$(timeout 30 "$C/component_load" --port "$sp" --ms 1000 --lean 1 2>/dev/null || true)")
per_message "submit round trip" "$n_load1000" "$WORK/load1000.st" "$n_load2000" "$WORK/load2000.st" "$alloc${lean:+ (lean handler: $lean)}"

for ms in 1000 2000; do
  dp=$(port "$WORK/d$ms.out")
  out=$(timeout 60 strace -c -o "$WORK/recv$ms.st" "$C/component_receive" --port "$dp")
  eval "n_recv$ms=$(field messages "$out")"
done
dp=$(port "$WORK/d1000.out")
alloc=$(field allocs_per_msg "$(timeout 30 "$C/component_receive" --port "$dp")")
lean=$(field allocs_per_msg "$(timeout 30 "$C/component_receive" --port "$dp" --lean 1 2>/dev/null || true)")
per_message "incoming deliver_sm, 1 in flight" "$n_recv1000" "$WORK/recv1000.st" "$n_recv2000" "$WORK/recv2000.st" "$alloc${lean:+ (lean handler: $lean)}"
