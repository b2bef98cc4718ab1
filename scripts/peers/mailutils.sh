#!/usr/bin/env bash
# The second POP3 peer: GNU mailutils pop3d, run as a daemon inside the
# private namespace with a configuration of the run's own (no site-wide
# file). Sourced by start-peers.sh (which owns spawning, waiting and
# stopping); defines _brelvik_mailutils_start, which exports the
# BRELVIK_MAILUTILS_* facts.
#
# One daemon serves every account, on three ports: plain (no STLS offered),
# STLS offered, and TLS from the first byte. Accounts are virtual-domain
# ones, NAME@brelvik.test, listed in a passwd-format file (so no system user
# is needed and a test can add one by appending a line); each account's
# mailbox is HOME/INBOX, a Maildir folder or an mbox file (the server tells
# them apart by what it finds):
#   pop3test        the seed messages in a Maildir; APOP secret registered
#   pop3test-mbox   the seed messages in an mbox file; APOP secret registered
#   box-ANYTHING    added by a test (a line in BRELVIK_MAILUTILS_ACCOUNTS with
#                   BRELVIK_MAILUTILS_PASSWORD_HASH), its mailbox filled by
#                   the test from BRELVIK_MAILUTILS_SEED(_MBOX)
# What this server changes: it adds an X-UIDL header to each message it
# serves from a Maildir, and rewrites an mbox after a session (Status,
# X-UID, X-IMAPbase), keeping the UIDLs.

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  echo "mailutils.sh: sourced by start-peers.sh" >&2
  exit 2
fi

_brelvik_mailutils_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# _brelvik_mailutils_account FILE NAME HOME : one account line (uid/gid of
# the mail user, shell that cannot log in).
_brelvik_mailutils_account() {
  printf '%s:%s:%s:%s::%s:/usr/sbin/nologin\n' "$2" "$BRELVIK_MAILUTILS_PASSWORD_HASH" \
    "$BRELVIK_MAILUTILS_UID" "$BRELVIK_MAILUTILS_GID" "$3" >>"$1"
}

_brelvik_mailutils_start() {
  local d=$BRELVIK_PEER_DIR/mailutils
  # (Another package's pop3d would be a different server.)
  if [[ ! -x /usr/sbin/pop3d || $(/usr/sbin/pop3d --version 2>/dev/null) != *"GNU Mailutils"* ]]; then
    _brelvik_peer_missing "/usr/sbin/pop3d (package mailutils-pop3d) missing" "the mailutils pop3d tests"
    return
  fi

  export BRELVIK_MAILUTILS_PORT=10120 BRELVIK_MAILUTILS_STLS_PORT=10121 BRELVIK_MAILUTILS_POP3S_PORT=10996
  export BRELVIK_MAILUTILS_DOMAIN=brelvik.test
  export BRELVIK_MAILUTILS_PASSWORD=${BRELVIK_TEST_POP3_PASSWORD:-p0p3-test-pw}
  export BRELVIK_MAILUTILS_UID BRELVIK_MAILUTILS_GID BRELVIK_MAILUTILS_PASSWORD_HASH
  BRELVIK_MAILUTILS_UID=$(id -u nobody)
  BRELVIK_MAILUTILS_GID=$(getent group nogroup | cut -d: -f3)
  BRELVIK_MAILUTILS_PASSWORD_HASH=$(printf '%s\n' "$BRELVIK_MAILUTILS_PASSWORD" | openssl passwd -6 -stdin)
  export BRELVIK_MAILUTILS_HOMES=$d/homes
  export BRELVIK_MAILUTILS_ACCOUNTS=$d/domains/$BRELVIK_MAILUTILS_DOMAIN
  export BRELVIK_MAILUTILS_SEED=$d/seed BRELVIK_MAILUTILS_SEED_MBOX=$d/seed.mbox
  export BRELVIK_MAILUTILS_CONF=$d/pop3d.conf

  rm -rf "$d"
  mkdir -p "$d/homes" "$d/domains" "$d/locks"
  # The sessions run as nobody and must reach their homes; traversal only.
  chmod 0711 "$BRELVIK_PEER_DIR" "$d"
  python3 "$_brelvik_mailutils_here/pop3-mailbox.py" seed "$BRELVIK_MAILUTILS_SEED" &&
    python3 "$_brelvik_mailutils_here/pop3-mailbox.py" mbox "$BRELVIK_MAILUTILS_SEED" "$BRELVIK_MAILUTILS_SEED_MBOX" ||
    { echo "start-peers: could not write the mailutils seed mailboxes" >&2; return 1; }
  # Read by the daemon before it changes to the account's user.
  : >"$BRELVIK_MAILUTILS_ACCOUNTS"
  chmod 0600 "$BRELVIK_MAILUTILS_ACCOUNTS"
  local name
  for name in pop3test pop3test-mbox; do
    _brelvik_mailutils_account "$BRELVIK_MAILUTILS_ACCOUNTS" "$name" "$d/homes/$name"
    mkdir -p "$d/homes/$name"
  done
  cp -r "$BRELVIK_MAILUTILS_SEED" "$d/homes/pop3test/INBOX"
  cp "$BRELVIK_MAILUTILS_SEED_MBOX" "$d/homes/pop3test-mbox/INBOX"
  chown -R "$BRELVIK_MAILUTILS_UID:$BRELVIK_MAILUTILS_GID" "$d/homes" "$d/locks"
  # APOP secrets live in a database of their own, keyed by the login name.
  printf '%s@%s %s\n' pop3test "$BRELVIK_MAILUTILS_DOMAIN" "$BRELVIK_MAILUTILS_PASSWORD" \
    pop3test-mbox "$BRELVIK_MAILUTILS_DOMAIN" "$BRELVIK_MAILUTILS_PASSWORD" >"$d/apop.txt"
  if ! popauth -c -f "$d/apop.txt" -o "$d/apop.db" -P 600 >"$BRELVIK_PEER_DIR/popauth.log" 2>&1; then
    rm -f "$d/apop.txt"
    _brelvik_peer_fail popauth "could not make the mailutils APOP database"
    return 1
  fi
  rm -f "$d/apop.txt"

  # The same throwaway PKI as Dovecot's (tls-certs.sh keeps a complete set).
  local tls=${BRELVIK_TLS_DIR:-$d/tls}
  if ! "$_brelvik_mailutils_here/tls-certs.sh" "$tls" >>"$BRELVIK_PEER_DIR/tls-certs.log" 2>&1; then
    _brelvik_peer_fail tls-certs "could not make the test certificates for mailutils pop3d"
    return 1
  fi
  export BRELVIK_MAILUTILS_CA=$tls/ca.pem

  # tls-mode must sit inside each server block: outside them the daemon
  # asks for a certificate on every port. The lock folder must exist, or
  # every login is answered "-ERR [IN-USE]".
  cat >"$BRELVIK_MAILUTILS_CONF" <<EOF
logging { syslog false; }
auth {
  authorization virtdomain;
  authentication generic;
}
virtdomain { passwd-dir "$d/domains"; }
apop-database-file "$d/apop.db";
mandatory-locking { lock-directory "$d/locks"; }
# A session killed mid-message (a test does that) leaves its mbox lock
# behind; the next one takes it over once its owner is gone.
locking { pid-check true; }
max-children 64;
tls {
  ssl-certificate-file "$tls/server-chain.pem";
  ssl-key-file "$tls/server.key";
}
server 127.0.0.1:$BRELVIK_MAILUTILS_PORT { tls-mode false; }
server 127.0.0.1:$BRELVIK_MAILUTILS_STLS_PORT { tls-mode ondemand; }
server 127.0.0.1:$BRELVIK_MAILUTILS_POP3S_PORT { tls-mode connection; }
EOF
  if ! /usr/sbin/pop3d --config-lint --config-file "$BRELVIK_MAILUTILS_CONF" >"$BRELVIK_PEER_DIR/mailutils.log" 2>&1; then
    _brelvik_peer_fail mailutils "mailutils pop3d refuses its configuration"
    return 1
  fi
  _brelvik_spawn "$BRELVIK_PEER_DIR/mailutils.log" /usr/sbin/pop3d --daemon --foreground \
    --config-file "$BRELVIK_MAILUTILS_CONF"
  _brelvik_mailutils_pid=$!
  export BRELVIK_MAILUTILS_PID=$_brelvik_mailutils_pid
}

# After the others are started: wait for its three ports.
_brelvik_mailutils_wait() {
  [[ -n ${_brelvik_mailutils_pid:-} ]] || return 0
  local p
  for p in "$BRELVIK_MAILUTILS_PORT" "$BRELVIK_MAILUTILS_STLS_PORT" "$BRELVIK_MAILUTILS_POP3S_PORT"; do
    _brelvik_wait_port mailutils "$p" "$_brelvik_mailutils_pid" || return 1
  done
}

# The facts the tests read, for the env file.
brelvik_mailutils_vars=(BRELVIK_MAILUTILS_PORT BRELVIK_MAILUTILS_STLS_PORT BRELVIK_MAILUTILS_POP3S_PORT
  BRELVIK_MAILUTILS_DOMAIN BRELVIK_MAILUTILS_PASSWORD BRELVIK_MAILUTILS_UID BRELVIK_MAILUTILS_GID
  BRELVIK_MAILUTILS_PASSWORD_HASH BRELVIK_MAILUTILS_HOMES BRELVIK_MAILUTILS_ACCOUNTS BRELVIK_MAILUTILS_SEED
  BRELVIK_MAILUTILS_SEED_MBOX BRELVIK_MAILUTILS_CONF BRELVIK_MAILUTILS_CA BRELVIK_MAILUTILS_PID)
