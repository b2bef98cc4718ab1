#!/usr/bin/env bash
# bench/pop3/run.sh [messages] [size] [rounds]   (defaults 1000, 20480, 5)
#
# As root: starts the test peers (Dovecot among them) in a private network
# namespace, fills the account box-bench with `messages` ordinary messages of
# about `size` bytes, and runs pop3_bench there (TPop3Cli beside mpop and
# curl). Build first: cmake -S . -B build && cmake --build build -j 8
#   BRELVIK_BUILD_DIR  build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BRELVIK_BUILD_DIR:-build}
if [[ ${1:-} == --inside ]]; then
  shift
  scripts/peers/pop3-box.sh box-bench bulk "$1" "$2"
  exec "$build/bench/pop3/pop3_bench" box-bench "$3"
fi
[[ -x $build/bench/pop3/pop3_bench ]] || { echo "run.sh: build $build/bench/pop3/pop3_bench first" >&2; exit 2; }
exec scripts/peers/in-netns.sh "$0" --inside "${1:-1000}" "${2:-20480}" "${3:-5}"
