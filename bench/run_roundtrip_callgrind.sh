#!/usr/bin/env bash
# User-space instructions per one-at-a-time round trip of the component,
# counted by callgrind: component_load --lean 1 against c_smsc, a short and
# a long run, the difference divided by the extra round trips, so start-up
# and shut-down cancel out. Also the functions that differ most, per round
# trip (self cost; inclusive with INCLUSIVE=1).
#   bench/run_roundtrip_callgrind.sh [dir with component_load] [top=25]
# LEAN=0 runs the host with its handlers held by value (see component_load).
# WINDOW=N counts per settled message of the windowed sender instead
# (pipelined_load --window N, the same short and long runs).
# BUILD= picks the c_smsc; extra environment (QT_NO_GLIB=1) passes through.
set -euo pipefail
source "$(dirname "$0")/announced_port.sh"
BUILD=${BUILD:-$(dirname "$0")/../build}
L=$BUILD/bench/load
C=${1:-$L}
TOP=${2:-25}
SHORT_MS=${SHORT_MS:-2000}
LONG_MS=${LONG_MS:-6000}
WORK=$(mktemp -d)
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
timeout 300 "$L/c_smsc" --serve-ms 280000 >"$WORK/s.out" 2>&1 & PIDS+=($!)
port=$(announced_port "$WORK/s.out" c_smsc)
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2" | tail -1; }
incl=()
[[ -n ${INCLUSIVE:-} ]] && incl=(--inclusive=yes)
declare -A sent
prog=(component_load --lean "${LEAN:-1}") count=sent unit="round trip"
[[ -n ${WINDOW:-} ]] && prog=(pipelined_load --window "$WINDOW") count=settled unit="message"
for ms in $SHORT_MS $LONG_MS; do
  out=$(timeout 120 valgrind --tool=callgrind --callgrind-out-file="$WORK/cg$ms" \
        "$C/${prog[0]}" "${prog[@]:1}" --port "$port" --ms "$ms" 2>/dev/null)
  sent[$ms]=$(field "$count" "$out")
  callgrind_annotate "${incl[@]}" --threshold=100 --auto=no --show-percs=no "$WORK/cg$ms" 2>/dev/null |
    awk '/^ *[0-9,]+  [^ ]/ {n=$1; gsub(",", "", n); $1=""; sub(/^ +/, ""); sub(/ \[[^]]*\]$/, ""); print n "\t" $0}' >"$WORK/f$ms"
  callgrind_annotate "$WORK/cg$ms" 2>/dev/null |
    awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}' >"$WORK/t$ms"
done
extra=$(( ${sent[$LONG_MS]} - ${sent[$SHORT_MS]} ))
t1=$(cat "$WORK/t$SHORT_MS"); t2=$(cat "$WORK/t$LONG_MS")
printf '%ss %s and %s; instructions per %s: %.0f\n' "$unit" \
  "${sent[$SHORT_MS]}" "${sent[$LONG_MS]}" "$unit" "$(echo "($t2 - $t1) / $extra" | bc -l)"
awk -F'\t' -v x="$extra" 'NR == FNR {a[$2] = $1; next}
  {d = ($1 - a[$2]) / x; if (d >= 1 || d <= -1) printf "%8.1f  %s\n", d, $2}' \
  "$WORK/f$SHORT_MS" "$WORK/f$LONG_MS" | sort -rn | head -n "$TOP"
