#!/usr/bin/env bash
# The POP3 peer: a Dovecot started in the foreground inside the private
# namespace, with a configuration and mailboxes of the test's own. Sourced by
# start-peers.sh (which owns spawning, waiting and stopping); defines
# _brelvik_dovecot_start, which exports the BRELVIK_POP3_* facts.
#
# Accounts:
#   pop3test        in a passwd-file (so a wrong password or an unknown user is
#                   refused); its Maildir holds the seed messages.
#   box-ANYTHING    any name with this prefix logs in with the same password;
#                   its Maildir is HOMES/box-ANYTHING/Maildir, which a test (or
#                   pop3-box.sh) fills before it connects. A test that deletes
#                   messages uses a box of its own, so tests run in parallel.
# Messages: pop3-mailbox.py (seed: dot lines, a 0 byte, long lines, a 2 MiB
# line, ordinary ones). BRELVIK_POP3_SEED keeps a pristine copy to reset from.

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  echo "dovecot.sh: sourced by start-peers.sh" >&2
  exit 2
fi

_brelvik_dovecot_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# USER/PASS logins count as PLAIN.
_brelvik_dovecot_password_mechs="plain login cram-md5 scram-sha-1 scram-sha-256 apop"

# A peer the run was asked to require (BRELVIK_REQUIRE_PEERS=1, as in CI)
# that cannot be started fails the start; otherwise its tests skip.
_brelvik_peer_missing() {
  if [[ ${BRELVIK_REQUIRE_PEERS:-} == 1 ]]; then
    echo "start-peers: $1 (required: BRELVIK_REQUIRE_PEERS=1)" >&2
    return 1
  fi
  echo "start-peers: $1: $2 will be skipped" >&2
}

# _brelvik_dovecot_conf FILE DIR PORT [TLSDIR TLSPORT] : the configuration
# (all paths in DIR but the sockets, which live under the short
# _brelvik_dovecot_sockets). With TLSDIR: the TLS instance, STLS on PORT, TLS
# from the first byte on TLSPORT, and an expired certificate for the client
# that asks for expired.brelvik.test (SNI). It shares the accounts and
# mailboxes of the plain one, but has a run folder and log of its own.
_brelvik_dovecot_conf() {
  local file=$1 dir=$2 port=$3 tls=${4:-} tlsport=${5:-}
  local run=run log=dovecot.log ssl="ssl = no"
  if [[ -n $tls ]]; then
    run=tls-run log=dovecot-tls.log
    ssl="ssl = yes
ssl_cert = <$tls/server-chain.pem
ssl_key = <$tls/server.key
ssl_min_protocol = TLSv1.2
local_name expired.brelvik.test {
  ssl_cert = <$tls/expired-chain.pem
  ssl_key = <$tls/expired.key
}"
  fi
  cat >"$file" <<EOF
protocols = pop3
listen = 127.0.0.1, ::1
base_dir = $_brelvik_dovecot_sockets/$run
state_dir = $dir/$run-state
log_path = $dir/$log
$ssl
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 scram-sha-1 scram-sha-256 apop oauthbearer xoauth2
auth_failure_delay = 0
# The plain password, so APOP, CRAM-MD5 and SCRAM can be checked. The
# password passdbs never see an OAuth 2.0 token, the oauth2 one nothing else.
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
  mechanisms = $_brelvik_dovecot_password_mechs
}
passdb {
  driver = static
  args = password=$BRELVIK_POP3_PASSWORD
  username_filter = $BRELVIK_POP3_BOX_PREFIX*
  mechanisms = $_brelvik_dovecot_password_mechs
}
passdb {
  driver = oauth2
  args = $dir/oauth2.conf.ext
  mechanisms = oauthbearer xoauth2
}
# As root the mail processes must not run as uid 0.
userdb {
  driver = static
  args = uid=$BRELVIK_POP3_UID gid=$BRELVIK_POP3_GID home=$dir/homes/%u
}
mail_location = maildir:~/Maildir
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1, ::1
    port = $port
  }
$( [[ -n $tls ]] && printf '  inet_listener pop3s {\n    address = 127.0.0.1\n    port = %s\n    ssl = yes\n  }\n' "$tlsport")
}
# Otherwise each failed login makes later ones, even correct ones, wait.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
EOF
}

# OAuth 2.0: the tokens (one valid for pop3test, one its issuer calls
# expired), the oauth2 passdb's settings and the introspection service
# (oauth-introspect.py) that checks them.
_brelvik_dovecot_oauth() {
  local d=$1
  export BRELVIK_OAUTH_PORT=10190
  export BRELVIK_OAUTH_TOKEN=${BRELVIK_TEST_OAUTH_TOKEN:-brelvik-test-access-token-4f1c}
  export BRELVIK_OAUTH_EXPIRED_TOKEN=brelvik-test-expired-token-77a0
  printf '%s %s\n' "$BRELVIK_OAUTH_TOKEN" "$BRELVIK_POP3_USER" >"$d/oauth-tokens"
  cat >"$d/oauth2.conf.ext" <<EOF
introspection_mode = post
introspection_url = http://127.0.0.1:$BRELVIK_OAUTH_PORT/introspect
username_attribute = username
active_attribute = active
active_value = true
force_introspection = yes
timeout_msecs = 5000
EOF
  _brelvik_spawn "$BRELVIK_PEER_DIR/oauth-introspect.log" python3 "$_brelvik_dovecot_here/oauth-introspect.py" \
    "$BRELVIK_OAUTH_PORT" "$d/oauth-tokens"
  _brelvik_dovecot_oauth_pid=$!
}

_brelvik_dovecot_start() {
  local d=$BRELVIK_PEER_DIR/dovecot
  if [[ ! -x /usr/sbin/dovecot ]]; then
    _brelvik_peer_missing "/usr/sbin/dovecot missing (package dovecot-pop3d)" "the Dovecot tests"
    return
  fi
  # Dovecot's UNIX sockets live under base_dir, and a socket's path must stay
  # under 108 bytes whatever TMPDIR is: a short fixed base, unique per run.
  _brelvik_dovecot_sockets=$(mktemp -d /tmp/brelvik-dovecot.XXXXXX) ||
    { echo "start-peers: cannot make Dovecot's socket folder in /tmp" >&2; return 1; }
  chmod 0755 "$_brelvik_dovecot_sockets"

  export BRELVIK_POP3_PORT=10110
  export BRELVIK_POP3_USER=pop3test
  export BRELVIK_POP3_PASSWORD=${BRELVIK_TEST_POP3_PASSWORD:-p0p3-test-pw}
  export BRELVIK_POP3_BOX_PREFIX=box-
  export BRELVIK_POP3_UID BRELVIK_POP3_GID
  BRELVIK_POP3_UID=$(id -u nobody)
  BRELVIK_POP3_GID=$(getent group nogroup | cut -d: -f3)
  export BRELVIK_POP3_HOMES=$d/homes
  export BRELVIK_POP3_MAILDIR=$d/homes/$BRELVIK_POP3_USER/Maildir
  export BRELVIK_POP3_SEED=$d/seed
  export BRELVIK_DOVECOT_CONF=$d/dovecot.conf

  rm -rf "$d"
  mkdir -p "$d/homes"
  # The mail processes run as nobody and must reach their homes through the
  # peer folder (which mktemp made 0700); traversal only, no listing.
  chmod 0711 "$BRELVIK_PEER_DIR" "$d"
  printf '%s:{PLAIN}%s\n' "$BRELVIK_POP3_USER" "$BRELVIK_POP3_PASSWORD" >"$d/passwd"
  # Read by the auth process, which runs as Dovecot's internal user.
  chgrp "$(id -gn dovecot 2>/dev/null || echo root)" "$d/passwd"
  chmod 0640 "$d/passwd"
  python3 "$_brelvik_dovecot_here/pop3-mailbox.py" seed "$BRELVIK_POP3_SEED" ||
    { echo "start-peers: could not write the POP3 seed mailbox" >&2; return 1; }
  mkdir -p "$BRELVIK_POP3_MAILDIR"
  cp -r "$BRELVIK_POP3_SEED/." "$BRELVIK_POP3_MAILDIR/"
  chown -R "$BRELVIK_POP3_UID:$BRELVIK_POP3_GID" "$d/homes"
  _brelvik_dovecot_oauth "$d"
  _brelvik_dovecot_conf "$BRELVIK_DOVECOT_CONF" "$d" "$BRELVIK_POP3_PORT"

  # Dovecot writes its own log; its stderr only has start-up failures.
  _brelvik_spawn "$BRELVIK_PEER_DIR/dovecot.log" /usr/sbin/dovecot -F -c "$BRELVIK_DOVECOT_CONF"
  _brelvik_dovecot_pid=$!

  # The TLS instance, with a throwaway PKI made now.
  export BRELVIK_TLS_DIR=$d/tls
  if "$_brelvik_dovecot_here/tls-certs.sh" "$BRELVIK_TLS_DIR" >"$BRELVIK_PEER_DIR/tls-certs.log" 2>&1; then
    export BRELVIK_POP3_STLS_PORT=10111 BRELVIK_POP3S_PORT=10995
    export BRELVIK_TLS_CA=$BRELVIK_TLS_DIR/ca.pem BRELVIK_TLS_OTHER_CA=$BRELVIK_TLS_DIR/other-ca.pem
    export BRELVIK_TLS_NAME=pop3.brelvik.test BRELVIK_TLS_EXPIRED_NAME=expired.brelvik.test
    export BRELVIK_DOVECOT_TLS_CONF=$d/dovecot-tls.conf
    _brelvik_dovecot_conf "$BRELVIK_DOVECOT_TLS_CONF" "$d" "$BRELVIK_POP3_STLS_PORT" "$BRELVIK_TLS_DIR" \
      "$BRELVIK_POP3S_PORT"
    _brelvik_spawn "$BRELVIK_PEER_DIR/dovecot-tls.log" /usr/sbin/dovecot -F -c "$BRELVIK_DOVECOT_TLS_CONF"
    _brelvik_dovecot_tls_pid=$!
  else
    unset BRELVIK_TLS_DIR
    _brelvik_peer_missing "could not make the test certificates (see $BRELVIK_PEER_DIR/tls-certs.log)" \
      "the POP3 TLS tests"
  fi
}

# After Dovecot has stopped: its socket folder outside the peer folder.
_brelvik_dovecot_cleanup() {
  if [[ -n ${_brelvik_dovecot_sockets:-} && -d $_brelvik_dovecot_sockets ]]; then
    rm -rf "$_brelvik_dovecot_sockets"
  fi
  _brelvik_dovecot_sockets=
}

# After the others are started: wait for the port (Dovecot opens it ~15 ms
# after start). Unset the facts if Dovecot was not started.
_brelvik_dovecot_wait() {
  [[ -n ${_brelvik_dovecot_pid:-} ]] || return 0
  _brelvik_wait_port oauth-introspect "$BRELVIK_OAUTH_PORT" "$_brelvik_dovecot_oauth_pid" || return 1
  if ! _brelvik_wait_port dovecot "$BRELVIK_POP3_PORT" "$_brelvik_dovecot_pid"; then
    [[ -s $BRELVIK_PEER_DIR/dovecot/dovecot.log ]] && tail -n 20 "$BRELVIK_PEER_DIR/dovecot/dovecot.log" >&2
    return 1
  fi
  [[ -n ${_brelvik_dovecot_tls_pid:-} ]] || return 0
  local p
  for p in "$BRELVIK_POP3_STLS_PORT" "$BRELVIK_POP3S_PORT"; do
    if ! _brelvik_wait_port dovecot-tls "$p" "$_brelvik_dovecot_tls_pid"; then
      [[ -s $BRELVIK_PEER_DIR/dovecot/dovecot-tls.log ]] && tail -n 20 "$BRELVIK_PEER_DIR/dovecot/dovecot-tls.log" >&2
      return 1
    fi
  done
}

# The facts the tests read, for the env file.
brelvik_dovecot_vars=(BRELVIK_POP3_PORT BRELVIK_POP3_USER BRELVIK_POP3_PASSWORD
  BRELVIK_POP3_BOX_PREFIX BRELVIK_POP3_UID BRELVIK_POP3_GID BRELVIK_POP3_HOMES
  BRELVIK_POP3_MAILDIR BRELVIK_POP3_SEED BRELVIK_DOVECOT_CONF
  BRELVIK_POP3_STLS_PORT BRELVIK_POP3S_PORT BRELVIK_TLS_DIR BRELVIK_TLS_CA BRELVIK_TLS_OTHER_CA
  BRELVIK_TLS_NAME BRELVIK_TLS_EXPIRED_NAME BRELVIK_DOVECOT_TLS_CONF
  BRELVIK_OAUTH_PORT BRELVIK_OAUTH_TOKEN BRELVIK_OAUTH_EXPIRED_TOKEN)
