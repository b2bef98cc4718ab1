#!/usr/bin/env bash
# Builds the library and runs every test. As root (CI, or a developer's
# sandbox) the tests run inside a private network namespace with real SOCKS
# peers (scripts/peers); otherwise the integration tests are left out.
#   BRELVIK_BUILD_DIR  build folder (default: build)
#   BRELVIK_SANITIZE   ON to build with AddressSanitizer and UBSan, thread
#                      with ThreadSanitizer
#   BRELVIK_BENCH      OFF to skip building the benchmarks
#   BRELVIK_CTEST_EXCLUDE  regular expression of tests to leave out
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRELVIK_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# The tests are switched on explicitly: the build folder may come from
# scripts/run.sh, which configures without them.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVIK_BUILD_TESTS=ON -DBRELVIK_BUILD_EXAMPLES=ON \
  -DBRELVIK_SANITIZE="${BRELVIK_SANITIZE:-OFF}" -DBRELVIK_BUILD_BENCH="${BRELVIK_BENCH:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
# A run that finds no test is a failure, not a pass.
ctest_args=(--test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 300)
if [ -n "${BRELVIK_CTEST_EXCLUDE:-}" ]; then ctest_args+=(-E "$BRELVIK_CTEST_EXCLUDE"); fi
if [ "$(id -u)" = 0 ] && command -v danted >/dev/null && unshare --net --mount --pid --fork true 2>/dev/null; then
  scripts/peers/in-netns.sh ctest "${ctest_args[@]}"
else
  echo "test.sh: no private network namespace here (not root, no peers, or no namespaces): integration tests skipped" >&2
  ctest "${ctest_args[@]}" -LE integration
fi
