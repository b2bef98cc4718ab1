#!/usr/bin/env bash
# in-netns.sh CMD [ARGS...]
#
# Runs CMD with real SOCKS peers (see start-peers.sh) inside a fresh private
# network, mount and PID namespace: only lo, up; DNS pointed at 127.0.0.1
# where nothing answers; a fixed /etc/hosts; passwd/shadow copies carrying the
# throwaway user `sockstest` for Dante's username method. The host's own files
# are never changed: the copies are bind-mounted inside the namespace only.
# Exits with CMD's status. Needs root.
#
#   scripts/peers/in-netns.sh ctest --test-dir build -L integration
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ ${1:-} != --brelvik-inside ]]; then
  if (($# == 0)); then
    echo "usage: $0 CMD [ARGS...]" >&2
    exit 2
  fi
  if ((EUID != 0)); then
    echo "in-netns: must run as root (it creates namespaces)" >&2
    exit 1
  fi
  # Called from inside another run: its peer dir is that run's, not ours.
  if [[ ${BRELVIK_PEERS:-} == 1 ]]; then unset BRELVIK_PEER_DIR; fi
  # --pid --fork: the inner shell is PID 1 of its own namespace, so when it
  # ends, the kernel kills every peer and anything a test left behind, however
  # the run ends. --kill-child: the same if unshare itself gets killed.
  # A marker argument (not an env var) says "inside", so a nested call still
  # gets a namespace of its own.
  unshare --net --mount --pid --fork --mount-proc --kill-child \
    -- "$BASH" "$here/in-netns.sh" --brelvik-inside "$@" <&0 &
  ns_pid=$!
  # unshare ignores TERM, so hand it (and HUP) to the inner shell, its child,
  # which stops the command and the peers. INT from a terminal already
  # reaches the command itself; we just keep waiting for the clean-up.
  # shellcheck disable=SC2317  # only run from the traps below
  forward() {
    local inner
    inner=$(cat "/proc/$ns_pid/task/$ns_pid/children" 2>/dev/null) || return 0
    inner=${inner%% *}
    if [[ -n $inner ]]; then kill -s "$1" "$inner" 2>/dev/null || true; fi
  }
  trap 'forward TERM' TERM
  trap 'forward HUP' HUP
  trap ':' INT
  while :; do
    rc=0
    wait "$ns_pid" || rc=$?
    # A trapped signal interrupts wait early; loop until unshare is gone.
    kill -0 "$ns_pid" 2>/dev/null || break
  done
  exit "$rc"
fi
shift

# Nothing mounted here may propagate back to the host.
mount --make-rprivate /
ip link set lo up

own_dir=0
if [[ -z ${BRELVIK_PEER_DIR:-} ]]; then
  BRELVIK_PEER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/brelvik-peers.XXXXXX")
  own_dir=1
fi
mkdir -p "$BRELVIK_PEER_DIR"
export BRELVIK_PEER_DIR
d=$BRELVIK_PEER_DIR

# DNS: a resolver address where nothing listens, so a lookup fails at once
# instead of leaving the machine (there is no route anyway, only lo).
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$d/resolv.conf"
if [[ -e /etc/resolv.conf ]]; then
  mount --bind "$d/resolv.conf" /etc/resolv.conf
fi # (no resolv.conf at all: glibc already defaults to 127.0.0.1)

# Names the tests may hand to a proxy to resolve (SOCKS 4A, SOCKS 5 domain
# requests) without any DNS: IPv4 only, so every peer connects to the same
# 127.0.0.1 the tests' echo servers listen on.
cat >"$d/hosts" <<'EOF'
127.0.0.1 localhost brelvik-echo.test
::1 ip6-localhost ip6-loopback
EOF
mount --bind "$d/hosts" /etc/hosts
export BRELVIK_TEST_HOSTNAME=brelvik-echo.test

# The throwaway user for Dante's username method (checked against the
# system's user database) and ssh -D's login.
user=sockstest
pw=${BRELVIK_TEST_SOCKS_PASSWORD:-s0cks-test-pw}
export BRELVIK_TEST_SOCKS_PASSWORD=$pw
grep -v "^$user:" /etc/passwd >"$d/passwd" || true
uid=$(awk -F: 'BEGIN { u = 64990 } { used[$3] = 1 } END { while (u in used) u++; print u }' "$d/passwd")
echo "$user:x:$uid:65534:brelvik SOCKS test user:/nonexistent:/usr/sbin/nologin" >>"$d/passwd"
hash=$(printf '%s\n' "$pw" | openssl passwd -6 -stdin)
# ssh -D logs in as this user too (so its forwarded connections can be told
# apart, see start-peers.sh); sshd without PAM needs an unlocked hash.
sed -e "/^$user:/d" /etc/shadow >"$d/shadow"
echo "$user:$hash:19000:0:99999:7:::" >>"$d/shadow"
chmod 0640 "$d/shadow"
chgrp shadow "$d/shadow" 2>/dev/null || true
mount --bind "$d/passwd" /etc/passwd
mount --bind "$d/shadow" /etc/shadow
# A host nscd would answer from the host's real passwd; make it unreachable
# so lookups fall back to the files above.
for sock in /run/nscd/socket /var/run/nscd/socket; do
  if [[ -S $sock ]]; then mount --bind /dev/null "$sock"; fi
done

# shellcheck source-path=SCRIPTDIR
source "$here/start-peers.sh"

status=1
cmd_pid=
# shellcheck disable=SC2317  # run from the EXIT trap
finish() {
  # Ignore, not default: the same TERM often comes twice (to the whole
  # process group and forwarded by the outer shell), and a second one must
  # not cut the clean-up short.
  trap - EXIT
  trap '' TERM HUP
  if [[ -n $cmd_pid ]] && kill -0 "$cmd_pid" 2>/dev/null; then
    # Asked to stop early: give the command up to 5 s to end by itself;
    # whatever is left dies with this namespace.
    kill -TERM "$cmd_pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 250; i++)); do
      kill -0 "$cmd_pid" 2>/dev/null || break
      sleep 0.02
    done
  fi
  brelvik_peers_stop
  if ((own_dir)) && ((status == 0)); then
    rm -rf "$d"
  else
    echo "in-netns: peer logs kept in $d" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'status=143; exit 143' TERM
trap 'status=129; exit 129' HUP

brelvik_peers_start

# In the background so a TERM is handled at once rather than when the command
# ends. A background command would start with INT and QUIT ignored and stdin
# on /dev/null; undo both so it behaves as in the foreground (Ctrl-C works).
env --default-signal=INT,QUIT "$@" <&0 &
cmd_pid=$!
wait "$cmd_pid" && status=0 || status=$?
exit "$status"
