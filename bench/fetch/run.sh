#!/usr/bin/env bash
# bench/fetch/run.sh [messages] [size] [runs]     (defaults 1000, 20480, 3)
#
# As root: starts the test peers (Dovecot among them) in a private network
# namespace, fills the account box-fetch with `messages` ordinary messages of
# about `size` bytes, and times popfetch beside mpop, fetchmail and getmail6
# fetching all of them (keeping them on the server) into a Maildir on a tmpfs,
# with hyperfine, in the same run: first directly, then through delay_relay,
# which adds 10 ms each way. Every peer is checked once per link to deliver
# every message before it is timed. Prints each median and the ratios
# (peer time / popfetch time: 1.0 or more means popfetch is at least as fast).
#
# Needs mpop, fetchmail, getmail6, safecat (fetchmail's delivery agent into
# the Maildir) and hyperfine. Build first: cmake -S . -B build && cmake --build build -j 8
#   BRELVIK_BUILD_DIR  build folder (default: build)
#   BRELVIK_FETCH_LINKS  "direct relay" (default), or one of them
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${BRELVIK_BUILD_DIR:-build}
popfetch=$root/$build/tools/popfetch/popfetch
relay=$root/$build/bench/fetch/delay_relay

if [[ ${1:-} != --inside ]]; then
  missing=()
  for t in mpop fetchmail getmail safecat hyperfine; do command -v "$t" >/dev/null || missing+=("$t"); done
  if ((${#missing[@]})); then
    echo "run.sh: missing ${missing[*]}: apt-get install mpop fetchmail getmail6 safecat hyperfine" >&2
    exit 2
  fi
  for b in "$popfetch" "$relay"; do
    [[ -x $b ]] || { echo "run.sh: build $b first" >&2; exit 2; }
  done
  exec scripts/peers/in-netns.sh "$0" --inside "${1:-1000}" "${2:-20480}" "${3:-3}"
fi
shift
count=$1 size=$2 runs=$3
box=box-fetch
scripts/peers/pop3-box.sh "$box" bulk "$count" "$size"

tmp=$(mktemp -d /dev/shm/fetch_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
md=$tmp/Maildir
printf '%s' "$BRELVIK_POP3_PASSWORD" >"$tmp/password"
chmod 0600 "$tmp/password"
mkdir -p "$tmp/getmail" "$tmp/fetchmail" "$tmp/home"
# Every fetcher runs as an ordinary user, as people run them (getmail6 and
# safecat refuse to deliver as root).
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$tmp/home" "$@"; }

# A port of the kernel's choosing: the peers' fixed ones are all taken.
"$relay" 0 "$BRELVIK_POP3_PORT" 10 >"$tmp/relay.log" 2>&1 &
relay_port=
for ((i = 0; i < 250; i++)); do
  relay_port=$(awk '$1 == "ready" { print $2; exit }' "$tmp/relay.log" 2>/dev/null)
  [[ -n $relay_port ]] && break
  sleep 0.02
done
[[ -n $relay_port ]] || { echo "run.sh: delay_relay did not start:" >&2; cat "$tmp/relay.log" >&2; exit 1; }

# Every peer: USER/PASS, no TLS, all messages, keep them, Maildir $md.
write_configs() {
  local port=$1
  cat >"$tmp/fetchmailrc" <<EOF
set no syslog
poll 127.0.0.1 service $port protocol POP3 auth password timeout 60
  user "$box" there with password "$BRELVIK_POP3_PASSWORD" is "root" here
  options keep fetchall no rewrite sslproto '' mda "/usr/bin/safecat $md/tmp $md/new"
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
path = $md/

[options]
read_all = true
delete = false
delivered_to = false
received = false
verbose = 0
message_log_syslog = false
EOF
  chmod 0600 "$tmp/fetchmailrc" "$tmp/getmailrc"
  chown -R nobody:nogroup "$tmp"
}

commands() {
  local port=$1
  names=(popfetch mpop fetchmail getmail6)
  cmds=(
    "$popfetch --host 127.0.0.1 --port $port --user $box --auth user --password-file $tmp/password --maildir $md --state $tmp/popfetch.state --all --keep --quiet"
    "mpop -C /dev/null -q --host=127.0.0.1 --port=$port --user=$box --passwordeval='cat $tmp/password' --auth=user --tls=off --only-new=off --keep=on --delivery=maildir,$md --uidls-file=$tmp/mpop.uidls"
    "env FETCHMAILHOME=$tmp/fetchmail fetchmail -s -f $tmp/fetchmailrc --pidfile $tmp/fetchmail/pid"
    "getmail --rcfile $tmp/getmailrc --getmaildir $tmp/getmail -q"
  )
}

prepare="rm -rf $md $tmp/popfetch.state $tmp/mpop.uidls $tmp/fetchmail/.fetchids $tmp/getmail/oldmail-* && mkdir -p $md/cur $md/new $md/tmp"

delivered() { find "$md/new" "$md/cur" -type f | wc -l; }
digests() { find "$1/new" "$1/cur" -type f -exec md5sum {} + | cut -d' ' -f1 | sort; }

summary=()
for link in ${BRELVIK_FETCH_LINKS:-direct relay}; do
  port=$BRELVIK_POP3_PORT
  [[ $link == relay ]] && port=$relay_port
  write_configs "$port"
  commands "$port"
  echo "== $link: $count messages of about $size bytes from Dovecot via 127.0.0.1:$port"
  for i in "${!names[@]}"; do
    as_user bash -c "$prepare"
    t0=$EPOCHREALTIME
    if ! as_user bash -c "${cmds[i]}" >"$tmp/out" 2>&1; then
      echo "run.sh: ${names[i]} failed:" >&2
      tail -n 20 "$tmp/out" >&2
      exit 1
    fi
    n=$(delivered)
    printf '  check: %-10s delivered %s of %s in %.2f s\n' "${names[i]}" "$n" "$count" "$(bc <<<"$EPOCHREALTIME - $t0")"
    if ((n != count)); then
      echo "run.sh: ${names[i]} delivered $n of $count messages" >&2
      exit 1
    fi
    # popfetch stores every message byte for byte as the server holds it.
    if [[ ${names[i]} == popfetch ]] && ! diff -q <(digests "$md") <(digests "$BRELVIK_POP3_HOMES/$box/Maildir") >/dev/null; then
      echo "run.sh: popfetch's messages differ from the stored ones" >&2
      exit 1
    fi
  done
  # One hyperfine per peer: a peer that fails a run (getmail6's delivery
  # child has been seen to hang until its 180 s time-out under load) is
  # reported with its error and leaves the others' figures standing.
  for i in "${!names[@]}"; do
    n=${names[i]}
    if ! as_user hyperfine --style basic --runs "$runs" --prepare "$prepare" --export-json "$tmp/$link.$n.json" \
      -n "$n" "${cmds[i]} 2>>$tmp/$n.err" >"$tmp/$link.$n.txt" 2>&1; then
      echo "run.sh: $n failed a timed run on the $link link:" >&2
      tail -n 3 "$tmp/$link.$n.txt" >&2
      [[ -s $tmp/$n.err ]] && tail -n 5 "$tmp/$n.err" >&2
      [[ $link == relay ]] && { echo "relay:" >&2; tail -n "$((runs + 1))" "$tmp/relay.log" >&2; }
      rm -f "$tmp/$link.$n.json"
    fi
  done
  summary+=("$link")
done

python3 - "$tmp" "${summary[@]}" <<'PY'
import json, os, sys
tmp, links = sys.argv[1], sys.argv[2:]
names = ["popfetch", "mpop", "fetchmail", "getmail6"]
for link in links:
    results = {}
    for n in names:
        f = "%s/%s.%s.json" % (tmp, link, n)
        if os.path.exists(f):
            results[n] = json.load(open(f))["results"][0]
    ours = results.get("popfetch")
    print("%-6s %-10s %10s %10s %10s %10s" % (link, "peer", "median s", "min s", "max s", "ratio"))
    for n in names:
        r = results.get(n)
        if r is None:
            print("%-6s %-10s %10s" % (link, n, "failed"))
            continue
        ratio = "%10.2f" % (r["median"] / ours["median"]) if ours else "%10s" % "-"
        print("%-6s %-10s %10.3f %10.3f %10.3f %s" % (link, n, r["median"], r["min"], r["max"], ratio))
print("ratio = peer median / popfetch median (target: mpop's 1.0 or more on both links)")
PY
