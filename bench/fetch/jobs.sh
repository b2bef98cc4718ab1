#!/usr/bin/env bash
# bench/fetch/jobs.sh [rounds]
#   rounds (default 3).
#
# Many accounts at once. As root: starts the test peers in a private network
# namespace, fills 100 accounts (box-jobs-000 ...; Dovecot logs in any box-
# name, so the tests' accounts are untouched) with the same 10 messages of
# about 20 KB each, and times through delay_relay (10 ms each way):
#   mpop       one invocation with every account (-a), which fetches them one
#              after another;
#   popfetch   one run with one configuration file of 100 account sections,
#              with --jobs N for each N of the list, and without --jobs (its
#              default). A popfetch without --jobs gets only the default row.
# Every message of every account is fetched and kept on the server, each
# account into a Maildir of its own on one tmpfs, each fetcher from a fresh
# state (its Maildirs and UIDL files removed before each timed run). Rounds
# interleaved with the order rotated (bench/fetch/fetch_rounds.py), every
# delivery checked byte for byte against its account's messages on the server,
# medians of same-round ratios (mpop time / popfetch time: above 1.0 popfetch
# is faster) with their spread.
#
# Same work for both: TLS off, one round trip for the login (mpop auth plain,
# popfetch auth = plain), the password read from a file (mpop's rc file,
# popfetch's password_file: no process started per account), mpop's
# Received header off (the messages are compared byte for byte).
#
# Needs mpop and the build (cmake -S . -B build && cmake --build build -j 8).
#   BRELVIK_BUILD_DIR         build folder (default: build)
#   BRELVIK_JOBS_ACCOUNTS     how many accounts (default 100)
#   BRELVIK_JOBS_SHAPE        COUNTxSIZE per account (default 10x20480)
#   BRELVIK_JOBS_LIST         popfetch's --jobs values (default "1 8 16 100";
#                             its default is always timed too)
#   BRELVIK_FETCH_LINKS       "relay" (default), "direct", or both
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BRELVIK_BUILD_DIR:-build}
popfetch=$root/$build/tools/popfetch/popfetch
relay=$root/$build/bench/fetch/delay_relay

if [[ ${1:-} != --inside ]]; then
  command -v mpop >/dev/null || { echo "jobs.sh: missing mpop: apt-get install mpop" >&2; exit 2; }
  for b in "$popfetch" "$relay"; do
    [[ -x $b ]] || { echo "jobs.sh: build $b first" >&2; exit 2; }
  done
  exec scripts/peers/in-netns.sh "$0" --inside "${1:-3}"
fi
rounds=$2
accounts=${BRELVIK_JOBS_ACCOUNTS:-100}
shape=${BRELVIK_JOBS_SHAPE:-10x20480}
count=${shape%%x*} size=${shape##*x}
jobs_list=${BRELVIK_JOBS_LIST:-1 8 16 100}
default_jobs=$("$popfetch" --help | sed -n 's/.*--jobs N.*(default \([0-9]*\).*/\1/p')
if ! "$popfetch" --help | grep -q -- '--jobs'; then
  echo "jobs.sh: this popfetch has no --jobs: only its default run is timed" >&2
  jobs_list=
else
  echo "jobs.sh: popfetch-default is popfetch without --jobs (its help says: default ${default_jobs:-?})"
fi

tmp=$(mktemp -d /dev/shm/fetch_jobs.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
printf '%s' "$BRELVIK_POP3_PASSWORD" >"$tmp/password"
mkdir -p "$tmp/home"
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$tmp/home")

boxes=()
for ((i = 0; i < accounts; i++)); do
  boxes+=("$(printf 'box-jobs-%03d' "$i")")
done
for b in "${boxes[@]}"; do
  scripts/peers/pop3-box.sh "$b" bulk "$count" "$size"
done

source bench/fetch/delay_relay.sh
start_delay_relay "$relay" "$tmp/relay.log" jobs.sh

# reset.sh DIR: a fresh state for one fetcher: an empty Maildir per account
# in DIR/md, an empty DIR/state for its UIDL files.
{
  printf 'boxes="%s"\n' "${boxes[*]}"
  cat <<'EOF'
set -e
rm -rf "$1/md" "$1/state"
mkdir -p "$1/state"
for b in $boxes; do mkdir -p "$1/md/$b/cur" "$1/md/$b/new" "$1/md/$b/tmp"; done
EOF
} >"$tmp/reset.sh"

write_configs() {
  local port=$1 b
  {
    printf 'defaults\nhost 127.0.0.1\nport %s\nauth plain\ntls off\nonly_new on\nkeep on\n' "$port"
    printf 'received_header off\ntimeout 60\npassword %s\n' "$BRELVIK_POP3_PASSWORD"
    for b in "${boxes[@]}"; do
      printf '\naccount %s\nuser %s\ndelivery maildir %s\nuidls_file %s\n' \
        "$b" "$b" "$tmp/mpop/md/$b" "$tmp/mpop/state/$b"
    done
  } >"$tmp/mpoprc"
  {
    printf '[defaults]\nhost = 127.0.0.1\nport = %s\nauth = plain\ntls = off\ndelete = no\n' "$port"
    printf 'timeout = 60\npassword_file = %s\n' "$tmp/password"
    for b in "${boxes[@]}"; do
      printf '\n[account %s]\nuser = %s\nmaildir = %s\nstate = %s\n' \
        "$b" "$b" "$tmp/popfetch/md/$b" "$tmp/popfetch/state/$b.uidl"
    done
  } >"$tmp/popfetch.conf"
  chown -R nobody:nogroup "$tmp"
  chmod 0600 "$tmp/password" "$tmp/mpoprc" "$tmp/popfetch.conf"
}

# The peers as JSON for fetch_rounds.py. Every popfetch row shares one state
# folder: each is reset before it runs.
peer_setups() {
  local n
  {
    printf '%s\t%s\t%s\n' mpop "mpop -C $tmp/mpoprc -q -a" "$tmp/mpop"
    printf '%s\t%s\t%s\n' popfetch-default "$popfetch -c $tmp/popfetch.conf --quiet" "$tmp/popfetch"
    for n in $jobs_list; do
      printf '%s\t%s\t%s\n' "popfetch-j$n" "$popfetch -c $tmp/popfetch.conf --quiet --jobs $n" "$tmp/popfetch"
    done
  } | python3 -c '
import json, sys
peers = []
for line in sys.stdin:
    name, cmd, d = line.rstrip("\n").split("\t")
    peers.append({"name": name, "cmd": cmd, "reset": "sh %s/reset.sh %s" % (sys.argv[1], d),
                  "maildir": d + "/md", "exact": True, "ok": [0]})
print(json.dumps(peers))' "$tmp"
}

status=0
results=()
for link in ${BRELVIK_FETCH_LINKS:-relay}; do
  port=$BRELVIK_POP3_PORT
  [[ $link == relay ]] && port=$relay_port
  write_configs "$port"
  label="$link $accounts accounts x $count x $size"
  cat >"$tmp/setup.json" <<EOF
{"label": "$label", "rounds": $rounds, "count": $count, "mode": "full", "rss_file": "$tmp/rss",
 "server": "$BRELVIK_POP3_HOMES", "ratio_of": "mpop",
 "boxes": $(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "${boxes[@]}"),
 "as_user": $(python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "${as_user[@]}"),
 "peers": $(peer_setups)}
EOF
  if ! python3 "$root/bench/fetch/fetch_rounds.py" "$tmp/setup.json" | tee "$tmp/out"; then
    echo "jobs.sh: $label failed" >&2
    status=1
    continue
  fi
  results+=("$(grep '^RESULT' "$tmp/out")")
done
echo
echo "summary (ratio = mpop's time / popfetch's time; median of same-round ratios, then the rounds' range):"
printf '%s\n' "${results[@]}"
echo "load: $(uptime)"
exit $status
