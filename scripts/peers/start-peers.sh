#!/usr/bin/env bash
# Starts the real SOCKS and POP3 peers used by the integration tests. Meant to be
# sourced (by in-netns.sh) so the BRELVIK_* port variables land in the
# caller's environment:
#
#   source scripts/peers/start-peers.sh
#   brelvik_peers_start   # starts, waits for every port, exports BRELVIK_*
#   ...
#   brelvik_peers_stop    # stops them (safe to call twice)
#
# Ports are fixed (10800...). That is only safe because the caller runs in a
# private network namespace of its own, so brelvik_peers_start refuses to run
# anywhere else. Fixed ports keep the tests and logs easy to read and avoid the
# race of asking the kernel for a free port and binding it later.

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  echo "start-peers.sh: source it (use in-netns.sh to run a command with the peers)" >&2
  exit 2
fi

brelvik_peer_pids=()

# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/dovecot.sh"
# shellcheck source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/mailutils.sh"

_brelvik_ms_now() {
  local t=${EPOCHREALTIME/./}
  echo $((t / 1000))
}

# _brelvik_peer_fail NAME MESSAGE : report, with NAME's log (NAME.log).
_brelvik_peer_fail() {
  local log=$BRELVIK_PEER_DIR/$1.log
  echo "start-peers: $2" >&2
  if [[ -s $log ]]; then
    echo "----- $log (last 30 lines)" >&2
    tail -n 30 "$log" >&2
  fi
  return 1
}

# _brelvik_spawn LOG CMD... : start a peer in the background, remember it.
_brelvik_spawn() {
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 &
  brelvik_peer_pids+=("$!")
}

# A peer we started is alive until it exits; kill -0 alone would also count
# an exited, not yet reaped one (a zombie) as alive.
_brelvik_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# _brelvik_wait_port NAME PORT PID : poll until PORT accepts a connection.
# Bounded: 250 tries, 20 ms apart (~5 s); gives up early if the peer died.
_brelvik_wait_port() {
  local name=$1 port=$2 pid=$3 i
  for ((i = 0; i < 250; i++)); do
    if ! _brelvik_alive "$pid"; then
      _brelvik_peer_fail "$name" "$name exited before listening on 127.0.0.1:$port"
      return 1
    fi
    # A bare connect+close: every peer here shrugs that off.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.02
  done
  _brelvik_peer_fail "$name" "$name not listening on 127.0.0.1:$port after 5 s"
}

_brelvik_write_dante_conf() {
  local file=$1 port=$2 method=$3
  cat >"$file" <<EOF
logoutput: stderr
internal: 127.0.0.1 port = $port
internal: ::1 port = $port
external: $BRELVIK_PROXY_EGRESS
external: ::1
clientmethod: none
socksmethod: $method
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
client pass { from: ::1/128 to: ::/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: ::/0 }
socks pass { from: ::1/128 to: ::/0 }
socks pass { from: ::1/128 to: 0.0.0.0/0 }
EOF
}

brelvik_peers_start() {
  local t0 tool
  t0=$(_brelvik_ms_now)

  # Never on a shared network: the ports are fixed and the peers are open
  # proxies. A private namespace has exactly one link, lo.
  if [[ $(ip -o link show 2>/dev/null | awk -F': ' '{print $2}') != lo ]]; then
    echo "start-peers: not in a private network namespace with only lo; use in-netns.sh" >&2
    return 1
  fi
  for tool in /usr/sbin/danted /usr/bin/microsocks /usr/sbin/sshd /usr/bin/ssh /usr/bin/ssh-keygen; do
    [[ -x $tool ]] || { echo "start-peers: $tool missing; run scripts/peers/install-peers.sh" >&2; return 1; }
  done

  : "${BRELVIK_PEER_DIR:=$(mktemp -d "${TMPDIR:-/tmp}/brelvik-peers.XXXXXX")}"
  mkdir -p "$BRELVIK_PEER_DIR"
  local d=$BRELVIK_PEER_DIR
  local pw=${BRELVIK_TEST_SOCKS_PASSWORD:-s0cks-test-pw}

  export BRELVIK_PEER_DIR
  export BRELVIK_PEER_HOST=127.0.0.1
  export BRELVIK_DANTE_PORT=10800
  export BRELVIK_DANTE_AUTH_PORT=10801
  export BRELVIK_DANTE_USER=sockstest
  export BRELVIK_DANTE_PASSWORD=$pw
  export BRELVIK_MICROSOCKS_PORT=10802
  export BRELVIK_MICROSOCKS_AUTH_PORT=10803
  export BRELVIK_MICROSOCKS_USER=msuser
  export BRELVIK_MICROSOCKS_PASSWORD=$pw
  export BRELVIK_SSH_SOCKS_PORT=10804
  local sshd_port=10822
  # Every proxy connects to its destinations from this address, so a
  # destination that accepts only it proves a client went through a proxy.
  export BRELVIK_PROXY_EGRESS=127.0.0.3

  local forward_uid
  if ! forward_uid=$(id -u "$BRELVIK_DANTE_USER" 2>/dev/null); then
    echo "start-peers: user $BRELVIK_DANTE_USER unknown (in-netns.sh provides it)" >&2
    return 1
  fi
  # sshd cannot choose the source of a forwarded connection; its session
  # process runs as the user who logged in (the throwaway user), and that
  # user's connections within 127/8 get the proxies' address as source. The
  # rule must come before the local table's, which otherwise picks 127.0.0.1.
  if ! { ip rule add pref 100 lookup local && ip rule del pref 0 &&
    ip route add local 127.0.0.0/8 dev lo src "$BRELVIK_PROXY_EGRESS" table 100 &&
    ip rule add pref 10 uidrange "$forward_uid-$forward_uid" lookup 100; } 2>"$d/egress.log"; then
    _brelvik_peer_fail egress "could not route ssh -D's connections from $BRELVIK_PROXY_EGRESS"
    return 1
  fi

  # Keys first: sshd needs its host key, and ed25519 keys take milliseconds.
  local s=$d/ssh
  mkdir -p "$s"
  rm -f "$s/host_key" "$s/host_key.pub" "$s/client_key" "$s/client_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C brelvik-test-host -f "$s/host_key"
  ssh-keygen -q -t ed25519 -N '' -C brelvik-test-client -f "$s/client_key"
  # The key may do nothing but forward ports.
  echo "restrict,port-forwarding $(<"$s/client_key.pub")" >"$s/authorized_keys"
  cat >"$s/sshd_config" <<EOF
ListenAddress 127.0.0.1:$sshd_port
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
AllowAgentForwarding no
X11Forwarding no
PrintMotd no
LogLevel VERBOSE
EOF
  # sshd's privilege-separation directory; the package only makes it when
  # its service starts, which install-peers.sh prevents.
  [[ -d /run/sshd ]] || mkdir -m 0755 /run/sshd

  _brelvik_write_dante_conf "$d/dante.conf" "$BRELVIK_DANTE_PORT" none
  _brelvik_write_dante_conf "$d/dante-auth.conf" "$BRELVIK_DANTE_AUTH_PORT" username

  # Everything that doesn't depend on anything starts at once.
  _brelvik_spawn "$d/sshd.log" /usr/sbin/sshd -D -e -f "$s/sshd_config"
  local sshd_pid=$!
  _brelvik_spawn "$d/dante.log" /usr/sbin/danted -f "$d/dante.conf" -p "$d/dante.pid"
  local dante_pid=$!
  _brelvik_spawn "$d/dante-auth.log" /usr/sbin/danted -f "$d/dante-auth.conf" -p "$d/dante-auth.pid"
  local dante_auth_pid=$!
  _brelvik_spawn "$d/microsocks.log" /usr/bin/microsocks -i 127.0.0.1 -b "$BRELVIK_PROXY_EGRESS" \
    -p "$BRELVIK_MICROSOCKS_PORT"
  local ms_pid=$!
  _brelvik_spawn "$d/microsocks-auth.log" /usr/bin/microsocks -i 127.0.0.1 -b "$BRELVIK_PROXY_EGRESS" \
    -p "$BRELVIK_MICROSOCKS_AUTH_PORT" -u "$BRELVIK_MICROSOCKS_USER" -P "$BRELVIK_MICROSOCKS_PASSWORD"
  local ms_auth_pid=$!
  _brelvik_dovecot_start || return 1
  _brelvik_mailutils_start || return 1

  _brelvik_wait_port sshd "$sshd_port" "$sshd_pid" || return 1
  # -F /dev/null and the agent unset: nothing from the caller's ssh setup
  # may change how (or whether) this logs in.
  _brelvik_spawn "$d/ssh-D.log" env -u SSH_AUTH_SOCK /usr/bin/ssh -F /dev/null -N \
    -D "127.0.0.1:$BRELVIK_SSH_SOCKS_PORT" -p "$sshd_port" -i "$s/client_key" \
    -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -o LogLevel=ERROR "$BRELVIK_DANTE_USER@127.0.0.1"
  local ssh_pid=$!

  _brelvik_wait_port dante "$BRELVIK_DANTE_PORT" "$dante_pid" || return 1
  _brelvik_wait_port dante-auth "$BRELVIK_DANTE_AUTH_PORT" "$dante_auth_pid" || return 1
  _brelvik_wait_port microsocks "$BRELVIK_MICROSOCKS_PORT" "$ms_pid" || return 1
  _brelvik_wait_port microsocks-auth "$BRELVIK_MICROSOCKS_AUTH_PORT" "$ms_auth_pid" || return 1
  _brelvik_wait_port ssh-D "$BRELVIK_SSH_SOCKS_PORT" "$ssh_pid" || return 1
  _brelvik_dovecot_wait || return 1
  _brelvik_mailutils_wait || return 1

  export BRELVIK_PEERS=1
  # For a look from outside (e.g. `source $BRELVIK_PEER_DIR/env`).
  local v
  for v in BRELVIK_PEERS BRELVIK_PEER_DIR BRELVIK_PEER_HOST BRELVIK_DANTE_PORT \
    BRELVIK_DANTE_AUTH_PORT BRELVIK_DANTE_USER BRELVIK_DANTE_PASSWORD \
    BRELVIK_MICROSOCKS_PORT BRELVIK_MICROSOCKS_AUTH_PORT BRELVIK_MICROSOCKS_USER \
    BRELVIK_MICROSOCKS_PASSWORD BRELVIK_SSH_SOCKS_PORT BRELVIK_PROXY_EGRESS "${brelvik_dovecot_vars[@]}" "${brelvik_mailutils_vars[@]}"; do
    [[ -v $v ]] || continue
    printf 'export %s=%q\n' "$v" "${!v}"
  done >"$d/env"

  export BRELVIK_PEERS_STARTUP_MS=$(($(_brelvik_ms_now) - t0))
  echo "start-peers: up in ${BRELVIK_PEERS_STARTUP_MS} ms: dante :$BRELVIK_DANTE_PORT," \
    "dante-auth :$BRELVIK_DANTE_AUTH_PORT, microsocks :$BRELVIK_MICROSOCKS_PORT," \
    "microsocks-auth :$BRELVIK_MICROSOCKS_AUTH_PORT, ssh -D :$BRELVIK_SSH_SOCKS_PORT," \
    "dovecot :${BRELVIK_POP3_PORT:-none}, mailutils pop3d :${BRELVIK_MAILUTILS_PORT:-none} (logs $d)" >&2
}

# Stops the peers in reverse start order (the ssh client before sshd, so the
# session's sshd child ends with its connection): TERM, up to ~2 s of grace
# in all, then KILL whatever is left.
brelvik_peers_stop() {
  local i pid tries
  for ((i = ${#brelvik_peer_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${brelvik_peer_pids[i]}" 2>/dev/null || true
  done
  for ((tries = 0; tries < 100; tries++)); do
    local alive=0
    for pid in "${brelvik_peer_pids[@]}"; do
      if _brelvik_alive "$pid"; then alive=1; fi
    done
    if ((!alive)); then break; fi
    sleep 0.02
  done
  for pid in "${brelvik_peer_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  brelvik_peer_pids=()
  _brelvik_dovecot_cleanup
}
