#!/usr/bin/env bash
# The quick demo: builds popfetch and popdemo, starts popdemo (a small POP3
# server on 127.0.0.1 with a certificate it makes at start-up) on a copy of
# the sample mailbox in examples/, and fetches it with popfetch over STLS,
# the certificate pinned by the fingerprint popdemo printed, into a fresh
# Maildir; popfetch draws its progress line on a terminal and ends with a
# one-line summary. A second run then finds nothing new. Everything lives in
# a temporary folder that is removed at the end. Extra arguments go to
# popfetch (try --verbose).
#   BRELVIK_BUILD_DIR  build folder (default: build)
#   BRELVIK_JOBS       parallel build jobs (default: the number of processors)
#   POPFETCH_DEMO_RATE popdemo's pace in bytes a second (default 400k; 0: full speed)
#   POPFETCH_DEMO_KEEP 1: keep the temporary folder (the Maildir, the state file)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRELVIK_BUILD_DIR:-build}
mkdir -p "$build"
log=$build/run-build.log

# The build says what it does in one line (with its progress on a terminal);
# its output goes to a log that is shown when it fails.
echo "run.sh: building popfetch and popdemo in $build/ (the first build takes a minute or two)"
progress() {
  if [[ -t 1 ]]; then
    local line
    while IFS= read -r line; do
      [[ $line =~ ^\[\ *([0-9]+)%\] ]] && printf '\r  %s%%' "${BASH_REMATCH[1]}"
    done
    printf '\r      \r'
  else
    cat >/dev/null
  fi
}
if ! {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVIK_BUILD_TESTS=OFF -DBRELVIK_BUILD_BENCH=OFF &&
    cmake --build "$build" -j "${BRELVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target popfetch popdemo
} 2>&1 | tee "$log" | progress; then
  tail -n 25 "$log" >&2
  echo "run.sh: the build failed (popfetch needs OpenSSL's headers, libssl-dev); the whole log is $log" >&2
  exit 1
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/popfetch-demo.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [[ ${POPFETCH_DEMO_KEEP:-0} == 1 ]]; then
    echo "run.sh: kept $demo"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT
cp -r examples/sample-maildir "$demo/served"
# The demo account's password: made up now, kept in a file only we can read.
(umask 077 && head -c 18 /dev/urandom | base64 >"$demo/password")

"$build/tools/popdemo/popdemo" --quiet --tls --maildir "$demo/served" --password-file "$demo/password" \
  --port-file "$demo/port" --fingerprint-file "$demo/fingerprint" --rate "${POPFETCH_DEMO_RATE:-400k}" &
server_pid=$!
for _ in $(seq 250); do
  [[ -s $demo/port ]] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "run.sh: popdemo did not start" >&2; exit 1; }
  sleep 0.02
done
[[ -s $demo/port ]] || { echo "run.sh: popdemo did not start listening" >&2; exit 1; }
port=$(cat "$demo/port")
fingerprint=$(cat "$demo/fingerprint")
echo "popdemo serves examples/sample-maildir (a copy) on 127.0.0.1:$port with STLS;"
echo "its certificate, made at start-up, has the SHA-256 fingerprint $fingerprint"

fetch=("$build/tools/popfetch/popfetch" --host 127.0.0.1 --port "$port" --user demo
  --password-file "$demo/password" --tls-fingerprint "$fingerprint"
  --maildir "$demo/Maildir" --state "$demo/state.uidl")
echo "\$ popfetch --host 127.0.0.1 --port $port --user demo --password-file $demo/password" \
  "--tls-fingerprint $fingerprint --maildir $demo/Maildir --state $demo/state.uidl${*:+ $*}"
"${fetch[@]}" "$@"
echo "\$ popfetch ... (again)"
status=0
"${fetch[@]}" "$@" || status=$?
[[ $status -eq 1 ]] || { echo "run.sh: the second run ended with status $status (1, nothing new, expected)" >&2; exit 1; }
count=$(find "$demo/Maildir/new" -type f | wc -l)
if [[ ${POPFETCH_DEMO_KEEP:-0} == 1 ]]; then
  echo "The $count messages are in $demo/Maildir/new; the state file is $demo/state.uidl."
else
  echo "The $count messages were in $demo/Maildir/new; the folder goes now (POPFETCH_DEMO_KEEP=1 keeps it)."
fi
