#!/usr/bin/env bash
# ./run demo, headless: the window comes up beside the simulator, closing
# the window (SIGTERM, as a desktop session would on logout) ends the
# script with 0 and leaves no simulator behind.
set -uo pipefail
root=$1
cd "$root" || exit 1

out=$(mktemp)
config=$(mktemp -d)  # the window saves its settings on close: not in ~
trap 'rm -rf "$out" "$config"' EXIT
XDG_CONFIG_HOME=$config QT_QPA_PLATFORM=offscreen ./run demo >"$out" 2>&1 &
script=$!

window="" sim=""
for _ in $(seq 600); do  # up to 60 s: the script may check the build first
  window=$(pgrep -P "$script" -x usmppclientdemo | head -n 1)
  sim=$(pgrep -P "$script" -x smscsim | head -n 1)
  [ -n "$window" ] && [ -n "$sim" ] && break
  sleep 0.1
done
if [ -z "$window" ] || [ -z "$sim" ]; then
  echo "FAIL: window or simulator did not start"; cat "$out"
  kill "$script" 2>/dev/null; exit 1
fi

sleep 1  # let the window settle into its event loop
kill -TERM "$window"
status=""
for _ in $(seq 200); do  # up to 20 s
  if ! kill -0 "$script" 2>/dev/null; then
    wait "$script"; status=$?; break
  fi
  sleep 0.1
done
if [ -z "$status" ]; then
  echo "FAIL: ./run demo did not end after the window closed"; cat "$out"
  kill "$script" "$sim" 2>/dev/null; exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "FAIL: ./run demo exited $status"; cat "$out"; exit 1
fi
if kill -0 "$sim" 2>/dev/null; then
  echo "FAIL: the simulator ($sim) is still running"; kill "$sim"; exit 1
fi
echo "1 passed, 0 failed"
