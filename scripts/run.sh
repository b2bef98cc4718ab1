#!/usr/bin/env bash
# Builds the library and runs the main program: wsinfo shows what the Windows
# Sockets layer reports (start-up record, host name and addresses).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRELVIK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVIK_BUILD_TESTS=OFF -DBRELVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target wsinfo
exec "$build/tools/wsinfo" "$@"
