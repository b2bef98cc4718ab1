#!/usr/bin/env bash
# Runs every comparison of the socket component in one go: bulk transfer
# (1514-byte and 64 KiB pieces, TCP_NODELAY on and off; 1514-byte pieces
# again with no bound on the bytes in flight), 64-byte ping-pong,
# 10,000 connections (memory, server CPU, time; with and without a receive
# buffer per connection), line mode, and the message queue's one-byte round
# trip; first on all cores, then on two (taskset -c 0,1). Prints the load
# before and after each pass. Every program interleaves its peers' rounds
# and prints medians of same-round ratios.
#   bench/wsocket/run_table.sh [build folder (build)] [rounds (5)] [MiB per bulk transfer (256)]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
rounds=${2:-5}
mib=${3:-256}
bulk="$build/bench/wsocket/bulk_bench"
line="$build/bench/line/line_bench"
dispatch="$build/bench/platform/dispatch_bench"
for exe in "$bulk" "$line" "$dispatch"; do
  [ -x "$exe" ] || { echo "run_table: $exe is missing; build with the benchmarks first" >&2; exit 2; }
done

# A failed check is reported and the run goes on; the exit status tells.
status=0
run() { "$@" || { echo "run_table: FAILED: $*"; status=1; }; }

pass() {
  local prefix=(run "$@")
  echo "== load: $(uptime)"
  "${prefix[@]}" "$bulk" --rounds "$rounds" --mib "$mib" --part bulk
  # 1514-byte pieces with no bound on the bytes in flight (1 GiB > 64 MiB).
  "${prefix[@]}" "$bulk" --rounds "$rounds" --mib 64 --inflight 1048576 --piece 1514 --part bulk
  "${prefix[@]}" "$bulk" --rounds "$rounds" --trips 50000 --part pingpong
  "${prefix[@]}" "$bulk" --rounds "$rounds" --part conns
  "${prefix[@]}" "$bulk" --rounds "$rounds" --part conns --conn-buffer 0
  "${prefix[@]}" "$line" 100 "$rounds"
  "${prefix[@]}" "$dispatch" 200000 100000 "$rounds"
  echo "== load: $(uptime)"
}

echo "#### all cores"
pass env
echo
echo "#### two cores (taskset -c 0,1)"
pass taskset -c 0,1
exit $status
