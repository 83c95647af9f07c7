# Sourced by the bench scripts: the port a server of this project printed
# ("listening on 127.0.0.1:N") in its output file, waited for up to 5 s.
# Prints it, or says which server never started and fails.
announced_port() {  # file [name]
  local port
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1")
    [[ -n $port ]] && { echo "$port"; return 0; }
    sleep 0.05
  done
  echo "${2:-server} did not start" >&2
  return 1
}
