#!/usr/bin/env bash
# bench/fetch/run.sh [rounds] [SHAPE...]
#   rounds (default 5); SHAPE is COUNTxSIZE (COUNT messages of about SIZE
#   bytes, every one fetched) or COUNTxSIZE:nothing-new (a further run after
#   everything was fetched: nothing new to take). Default shapes: 1000x20480
#   10000x4096 20x5242880 50000x1024:nothing-new.
#
# As root: starts the test peers (Dovecot among them) in a private network
# namespace, fills the account box-fetch for each shape, and times popfetch
# beside mpop fetching it (keeping the messages on the server) into Maildirs
# on one tmpfs, directly and then through delay_relay, which adds 10 ms each
# way. The same Dovecot, the same mailbox and the same kind of Maildir for
# every peer; rounds interleaved, each round started by the next peer
# (bench/fetch/fetch_rounds.py); every delivery checked byte for byte against
# the server's messages; medians of same-round ratios (mpop time / popfetch
# time: above 1.0 popfetch is faster) with their spread. Also the peak RSS of
# each fetcher and its bytes per message on the server.
#
# Login: mpop with --auth=plain (one round trip; its USER/PASS waits on a
# delayed acknowledgement that has nothing to do with fetching),
# --received-header=off (it would add a header; the messages are compared
# byte for byte); popfetch with BRELVIK_FETCH_POPFETCH_AUTH (default plain:
# the same SASL PLAIN login in one round trip; user gives USER/PASS, one
# round trip more). TLS off for both.
#
# Needs mpop and the build (cmake -S . -B build && cmake --build build -j 8).
#   BRELVIK_BUILD_DIR    build folder (default: build)
#   BRELVIK_FETCH_LINKS  "direct relay" (default), or one of them
#   BRELVIK_FETCH_PEERS  "popfetch mpop" (default); fetchmail (with safecat)
#                        and getmail6 may be added: they add header lines of
#                        their own, so only their message counts are checked
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BRELVIK_BUILD_DIR:-build}
popfetch=$root/$build/tools/popfetch/popfetch
relay=$root/$build/bench/fetch/delay_relay
peers=${BRELVIK_FETCH_PEERS:-popfetch mpop}

if [[ ${1:-} != --inside ]]; then
  missing=()
  for p in $peers; do
    case $p in
      popfetch) ;;
      mpop) command -v mpop >/dev/null || missing+=(mpop) ;;
      fetchmail) command -v fetchmail >/dev/null && command -v safecat >/dev/null || missing+=(fetchmail safecat) ;;
      getmail6) command -v getmail >/dev/null || missing+=(getmail6) ;;
      *) echo "run.sh: unknown peer $p" >&2; exit 2 ;;
    esac
  done
  if ((${#missing[@]})); then
    echo "run.sh: missing ${missing[*]}: apt-get install ${missing[*]}" >&2
    exit 2
  fi
  for b in "$popfetch" "$relay"; do
    [[ -x $b ]] || { echo "run.sh: build $b first" >&2; exit 2; }
  done
  rounds=${1:-5}
  shift || true
  (($# == 0)) && set -- 1000x20480 10000x4096 20x5242880 50000x1024:nothing-new
  exec scripts/peers/in-netns.sh "$0" --inside "$rounds" "$@"
fi
shift
rounds=$1
shift
box=box-fetch

tmp=$(mktemp -d /dev/shm/fetch_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
printf '%s' "$BRELVIK_POP3_PASSWORD" >"$tmp/password"
chmod 0600 "$tmp/password"
mkdir -p "$tmp/home"
# Every fetcher runs as an ordinary user, as people run them (getmail6 and
# safecat refuse to deliver as root).
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$tmp/home")

source bench/fetch/delay_relay.sh
start_delay_relay "$relay" "$tmp/relay.log" run.sh

# Every peer: no TLS, all messages, keep them, a Maildir of its own.
write_configs() {
  local port=$1
  cat >"$tmp/fetchmailrc" <<EOF
set no syslog
poll 127.0.0.1 service $port protocol POP3 auth password timeout 60
  user "$box" there with password "$BRELVIK_POP3_PASSWORD" is "root" here
  options keep no rewrite sslproto '' mda "/usr/bin/safecat $tmp/md-fetchmail/tmp $tmp/md-fetchmail/new"
EOF
  cat >"$tmp/getmailrc" <<EOF
[retriever]
type = SimplePOP3Retriever
server = 127.0.0.1
port = $port
username = $box
password_command = ("/bin/cat", "$tmp/password")

[destination]
type = Maildir
path = $tmp/md-getmail6/

[options]
read_all = false
delete = false
delivered_to = false
received = false
verbose = 0
message_log_syslog = false
EOF
  chmod 0600 "$tmp/fetchmailrc" "$tmp/getmailrc"
  mkdir -p "$tmp/fetchmail" "$tmp/getmail"
  chown -R nobody:nogroup "$tmp"
}

# The peers of one run as JSON for fetch_rounds.py: each new-only (a fresh
# state fetches everything), with its reset.
peer_setups() {
  local port=$1 first=1 p md cmd reset
  printf '['
  for p in $peers; do
    md=$tmp/md-$p
    reset="rm -rf $md && mkdir -p $md/cur $md/new $md/tmp"
    case $p in
      popfetch)
        cmd="$popfetch --host 127.0.0.1 --port $port --user $box --auth ${BRELVIK_FETCH_POPFETCH_AUTH:-plain} --password-file $tmp/password --maildir $md --state $tmp/popfetch.state --keep --quiet"
        reset+=" && rm -f $tmp/popfetch.state" ;;
      mpop)
        cmd="mpop -C /dev/null -q --host=127.0.0.1 --port=$port --user=$box --passwordeval='cat $tmp/password' --auth=plain --tls=off --only-new=on --keep=on --received-header=off --delivery=maildir,$md --uidls-file=$tmp/mpop.uidls"
        reset+=" && rm -f $tmp/mpop.uidls" ;;
      fetchmail)
        cmd="env FETCHMAILHOME=$tmp/fetchmail fetchmail -s -f $tmp/fetchmailrc --pidfile $tmp/fetchmail/pid"
        reset+=" && rm -f $tmp/fetchmail/.fetchids" ;;
      getmail6)
        cmd="getmail --rcfile $tmp/getmailrc --getmaildir $tmp/getmail -q"
        reset+=" && rm -f $tmp/getmail/oldmail-*" ;;
    esac
    ((first)) || printf ','
    first=0
    # popfetch and fetchmail exit with 1 when there was nothing new.
    python3 -c 'import json, sys; n = sys.argv[1]; print(json.dumps({"name": n, "cmd": sys.argv[2], "reset": sys.argv[3], "maildir": sys.argv[4], "exact": n in ("popfetch", "mpop"), "ok": [0, 1] if n in ("popfetch", "fetchmail") else [0]}))' \
      "$p" "$cmd" "$reset" "$md"
  done
  printf ']'
}

status=0
results=()
for shape in "$@"; do
  mode=full
  [[ $shape == *:nothing-new ]] && mode=nothing-new
  counted=${shape%%:*}
  count=${counted%%x*} size=${counted##*x}
  scripts/peers/pop3-box.sh "$box" bulk "$count" "$size"
  for link in ${BRELVIK_FETCH_LINKS:-direct relay}; do
    port=$BRELVIK_POP3_PORT
    [[ $link == relay ]] && port=$relay_port
    write_configs "$port"
    label="$link $count x $size"
    cat >"$tmp/setup.json" <<EOF
{"label": "$label", "rounds": $rounds, "count": $count, "mode": "$mode", "rss_file": "$tmp/rss",
 "server": "$BRELVIK_POP3_HOMES/$box/Maildir",
 "as_user": $(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "${as_user[@]}"),
 "peers": $(peer_setups "$port")}
EOF
    if ! python3 "$root/bench/fetch/fetch_rounds.py" "$tmp/setup.json" | tee "$tmp/out"; then
      echo "run.sh: $label ($mode) failed" >&2
      status=1
      continue
    fi
    results+=("$(grep '^RESULT' "$tmp/out" | sed "s/^RESULT /$mode /")")
  done
done
echo
echo "summary (ratio = other's time / popfetch's time; median of same-round ratios, then the rounds' range):"
printf '%s\n' "${results[@]}"
exit $status
