#!/usr/bin/env bash
# Builds the library and runs every test. As root (CI, or a developer's
# sandbox) the tests run inside a private network namespace with the real
# SOCKS and POP3 peers (scripts/peers); otherwise the integration tests are
# left out, and the run says which. The terminal gets the phases, the
# failures and the summary; the whole output goes to a log whose path is
# printed first.
#   BRELVIK_BUILD_DIR      build folder (default: build)
#   BRELVIK_SANITIZE       ON to build with AddressSanitizer and UBSan, thread
#                          with ThreadSanitizer
#   BRELVIK_BENCH          OFF to skip building the benchmarks
#   BRELVIK_WERROR         ON to make every compiler warning an error
#   BRELVIK_CTEST_EXCLUDE  regular expression of tests to leave out
#   BRELVIK_REQUIRE_PEERS  1 (as .ci/run sets it): fail unless the namespace
#                          and every peer are there, and fail on any skipped
#                          test that tests/known-skips.txt does not allow
# The compiler is cmake's choice (CC/CXX) when the build folder is new.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRELVIK_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
require=${BRELVIK_REQUIRE_PEERS:-0}
sanitize=${BRELVIK_SANITIZE:-OFF}

mkdir -p "$build"
log=$(cd "$build" && pwd)/test.log
ctest_out=$(cd "$build" && pwd)/test-ctest.log
: >"$log"
say() { echo "test.sh: $*"; }
say "building in $build; the whole output goes to $log"

# Why the real peers cannot run here, or nothing when they can.
netns_problem() {
  if [[ $(id -u) != 0 ]]; then
    echo "not root (the peers run in network namespaces only root can make)"
  elif ! command -v danted >/dev/null; then
    echo "the test peers are not installed (scripts/peers/install-peers.sh)"
  elif ! unshare --net --mount --pid --fork true 2>/dev/null; then
    echo "no private network namespace here (unshare --net failed: no CAP_SYS_ADMIN?)"
  fi
}

problem=$(netns_problem)
if [[ -n $problem && $require == 1 ]]; then
  say "FAILED: the integration tests cannot run: $problem (BRELVIK_REQUIRE_PEERS=1)"
  exit 1
fi

# The tests are switched on explicitly: the build folder may come from
# scripts/run.sh, which configures without them.
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVIK_BUILD_TESTS=ON -DBRELVIK_BUILD_EXAMPLES=ON \
  -DBRELVIK_SANITIZE="$sanitize" -DBRELVIK_BUILD_BENCH="${BRELVIK_BENCH:-ON}" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${BRELVIK_WERROR:-OFF}" >>"$log" 2>&1; then
  say "configuring failed:"
  tail -n 30 "$log"
  exit 1
fi
if ! cmake --build "$build" -j "$jobs" >>"$log" 2>&1; then
  say "the build failed; its errors and last lines (all in $log):"
  grep -E '(error|warning):' "$log" | head -n 40 || true
  tail -n 20 "$log"
  exit 1
fi

# A run that finds no test is a failure, not a pass.
ctest_args=(--test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 300)
if [[ -n ${BRELVIK_CTEST_EXCLUDE:-} ]]; then ctest_args+=(-E "$BRELVIK_CTEST_EXCLUDE"); fi
runner=(scripts/peers/in-netns.sh)
if [[ -n $problem ]]; then
  runner=()
  ctest_args+=(-LE integration)
  # Which tests that leaves out, by suite; every name goes to the log.
  left=$(ctest --test-dir "$build" -N -L integration | sed -n 's/^ *Test *#[0-9]*: //p')
  {
    echo "== integration tests left out: $problem"
    echo "$left"
  } >>"$log"
  say "integration tests LEFT OUT: $problem"
  say "  $(grep -c . <<<"$left") tests, by suite: $(sed -E 's/\.[^.]*$//' <<<"$left" | sort | uniq -c |
    awk '{ printf "%s%s (%d)", sep, $2, $1; sep = ", " }')"
  say "  run as root where namespaces work (scripts/peers/install-peers.sh first) to include them"
fi

say "running the tests ($jobs at a time)"
: >"$ctest_out"
# The terminal gets what ctest prints less the line per started or passed
# test and the time per label (all of it stays in the log).
set +e
"${runner[@]}" ctest "${ctest_args[@]}" 2>&1 | tee -a "$log" "$ctest_out" | awk '
  /^ *Start +[0-9]+: / { next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* (Passed|\*\*\*Skipped) / { next }
  /^Label Time Summary:/ { labels = 1; next }
  labels && /^$/ { labels = 0; next }
  labels { next }
  { print; fflush() }'
status=${PIPESTATUS[0]}
set -e

# Skipped tests: those tests/known-skips.txt allows in this run, and the rest.
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (\(Skipped\|Disabled\))$/\1/p' "$ctest_out")
conditions=()
if [[ $sanitize != OFF && $sanitize != thread ]]; then conditions+=(asan); fi
if (exec 3<>/dev/tty) 2>/dev/null; then conditions+=(tty); fi
allowed() {
  local name=$1 line cond c
  line=$(awk -v n="$name" '!/^#/ && $1 == n { print $2 }' tests/known-skips.txt)
  [[ -n $line ]] || return 1
  for cond in ${line//,/ }; do
    for c in "${conditions[@]}"; do [[ $c == "$cond" ]] && return 0; done
  done
  return 1
}
known=() unexpected=()
for t in $skipped; do
  if allowed "$t"; then known+=("$t"); else unexpected+=("$t"); fi
done
if ((${#known[@]})); then say "${#known[@]} known skips (tests/known-skips.txt): ${known[*]}"; fi
if ((${#unexpected[@]})); then
  if [[ $require == 1 ]]; then
    say "FAILED: ${#unexpected[@]} tests skipped that must run here (their reasons are in $log):"
    printf '  %s\n' "${unexpected[@]}"
    status=1
  else
    say "${#unexpected[@]} tests SKIPPED (their reasons are in $log): ${unexpected[*]}"
  fi
fi
if [[ -n $problem ]]; then say "integration tests LEFT OUT: $problem"; fi
if ((status != 0)); then say "FAILED (exit $status); the whole output is in $log"; fi
exit "$status"
