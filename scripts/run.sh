#!/usr/bin/env bash
# The quick demo: builds popfetch and popdemo, starts popdemo (a small POP3
# server on 127.0.0.1) on a copy of the sample mailbox in examples/, and
# fetches it into a fresh Maildir with popfetch, which draws its progress
# line on a terminal and ends with a one-line summary. A second run then
# finds nothing new. Extra arguments go to popfetch (try --verbose).
#   BRELVIK_BUILD_DIR  build folder (default: build)
#   POPFETCH_DEMO_RATE popdemo's pace in bytes a second (default 400k; 0: full speed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRELVIK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVIK_BUILD_TESTS=OFF -DBRELVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target popfetch popdemo >/dev/null

demo=$(mktemp -d "${TMPDIR:-/tmp}/popfetch-demo.XXXXXX")
cp -r examples/sample-maildir "$demo/served"
# The demo account's password: made up now, kept in a file only we can read.
(umask 077 && head -c 18 /dev/urandom | base64 >"$demo/password")

server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
"$build/tools/popdemo/popdemo" --quiet --maildir "$demo/served" --password-file "$demo/password" \
  --port-file "$demo/port" --rate "${POPFETCH_DEMO_RATE:-400k}" &
server_pid=$!
for _ in $(seq 250); do
  [[ -s $demo/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "run.sh: popdemo did not start" >&2; exit 1; }
  sleep 0.02
done
[[ -s $demo/port ]] || { echo "run.sh: popdemo did not start listening" >&2; exit 1; }
port=$(cat "$demo/port")
echo "popdemo serves examples/sample-maildir (a copy) on 127.0.0.1:$port"

fetch=("$build/tools/popfetch/popfetch" --host 127.0.0.1 --port "$port" --user demo
  --password-file "$demo/password" --maildir "$demo/Maildir" --state "$demo/state.uidl")
echo "\$ popfetch --host 127.0.0.1 --port $port --user demo --password-file ... --maildir $demo/Maildir $*"
"${fetch[@]}" "$@"
echo "\$ popfetch ... (again)"
status=0
"${fetch[@]}" "$@" || status=$?
[[ $status -eq 1 ]] || { echo "run.sh: the second run ended with status $status (1, nothing new, expected)" >&2; exit 1; }
echo "The messages are in $demo/Maildir/new; the state file is $demo/state.uidl."
