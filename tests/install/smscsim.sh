# Sourced by the install tests. start_smscsim LOG EXE [ARGS...] starts the
# simulator on a free loopback port and sets $sim (its pid) and $port; it
# returns 1 when the simulator has not said where it listens within 10 s.
start_smscsim() {
  local log=$1
  shift
  "$@" --port 0 >"$log" 2>&1 &
  sim=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}
