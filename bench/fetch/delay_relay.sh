# shellcheck shell=bash
# Sourced by the fetch benchmarks: start_delay_relay RELAY LOG NAME starts
# delay_relay (10 ms each way) in front of the test Dovecot on a port of the
# kernel's choosing (the peers' fixed ones are all taken) and sets
# relay_port; NAME goes into the message if it does not start.
start_delay_relay() {
  "$1" 0 "$BRELVIK_POP3_PORT" 10 >"$2" 2>&1 &
  relay_port=
  local i
  for ((i = 0; i < 250; i++)); do
    relay_port=$(awk '$1 == "ready" { print $2; exit }' "$2" 2>/dev/null)
    [[ -n $relay_port ]] && break
    sleep 0.02
  done
  [[ -n $relay_port ]] || { echo "$3: delay_relay did not start:" >&2; cat "$2" >&2; exit 1; }
}
