#!/usr/bin/env bash
# Installs the Debian packages the test peers need (SOCKS servers, Dovecot,
# GNU mailutils pop3d), if any are missing.
# Idempotent and quiet: does nothing (not even `apt-get update`) when all are
# present. Must run as root (as CI does); uses sudo -n otherwise.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

packages=(
  dante-server      # danted: SOCKS 4 and 5, username method
  microsocks        # SOCKS 5 only, optional username/password
  openssh-server    # sshd, the far end of `ssh -D`
  openssh-client    # ssh -D: the only SOCKS 4A peer; ssh-keygen
  iproute2          # ip link set lo up inside the namespace
  util-linux        # unshare, mount
  openssl           # openssl passwd -6 for the throwaway user's hash
  python3           # smoke.sh's SOCKS client and echo destination; the test mailboxes
  dovecot-pop3d     # the POP3 peer (pulls dovecot-core), started by dovecot.sh
  mailutils-pop3d   # the second POP3 peer (coexists with Dovecot), started by mailutils.sh
)

is_installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "install-peers: must run as root" >&2; exit 1; }
  sudo=(sudo -n)
fi

log=$(mktemp "${TMPDIR:-/tmp}/brelvik-install-peers.XXXXXX")
created_policy=0
cleanup() {
  # Only remove the start-blocking policy if we put it there.
  if ((created_policy)); then "${sudo[@]}" rm -f /usr/sbin/policy-rc.d; fi
  rm -f "$log"
}
trap cleanup EXIT

# Package scripts must not start danted, sshd or dovecot on the host: the tests start
# their own inside a private namespace. invoke-rc.d honours policy-rc.d's 101
# ("action forbidden"); many container images already ship such a file.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod 0755 /usr/sbin/policy-rc.d
  created_policy=1
fi

run() {
  if ! "${sudo[@]}" "$@" >>"$log" 2>&1; then
    echo "install-peers: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

echo "install-peers: installing ${missing[*]}" >&2
run env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 update -qq
run env DEBIAN_FRONTEND=noninteractive apt-get -o Acquire::Retries=3 install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"

# Belt and braces for machines whose policy let a service start anyway (or a
# real init that ignores policy-rc.d): stop the daemons we just installed
# (microsocks ships no service) and keep it
# from starting at boot. Only for packages this run installed, so a host that
# already used its own sshd or danted is left alone.
stop_service() {
  local svc=$1 pidfile=$2
  if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
    "${sudo[@]}" systemctl disable --now "$svc" >/dev/null 2>&1 || true
  else
    "${sudo[@]}" service "$svc" stop >/dev/null 2>&1 || true
    "${sudo[@]}" update-rc.d "$svc" disable >/dev/null 2>&1 || true
  fi
  if [[ -s $pidfile ]]; then
    local pid
    pid=$(<"$pidfile")
    if [[ $pid =~ ^[0-9]+$ ]]; then "${sudo[@]}" kill "$pid" 2>/dev/null || true; fi
  fi
}
for p in "${missing[@]}"; do
  case $p in
    openssh-server)
      stop_service ssh /run/sshd.pid
      # Debian's init script and unit both refuse to start sshd while this
      # file exists; our `sshd -D -f CONF` is unaffected by it.
      "${sudo[@]}" touch /etc/ssh/sshd_not_to_be_run
      ;;
    dante-server) stop_service danted /run/danted.pid ;;
    dovecot-pop3d)
      # Socket activation would start it again on the first connection.
      stop_service dovecot.socket /nonexistent
      stop_service dovecot /run/dovecot/master.pid
      ;;
    mailutils-pop3d) stop_service mailutils-pop3d /nonexistent ;;
  esac
done

for p in "${packages[@]}"; do
  is_installed "$p" || { echo "install-peers: $p still missing" >&2; exit 1; }
done
echo "install-peers: done" >&2
