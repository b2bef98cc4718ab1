#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, and runs each
# for a bounded time, starting from its seed corpus (fuzz/corpus/<target>).
# New inputs go to the build folder, never into the repository; a failing
# input is saved as <build>/artifacts/<target>-crash-... and ends the script
# with an error.
#   scripts/fuzz.sh [target ...]     default: every target not skipped below
#   BRELVIK_FUZZ_DIR      build folder (default: build-fuzz)
#   BRELVIK_FUZZ_SECONDS  seconds per target (default: 10)
#   BRELVIK_FUZZ_PARALLEL targets run side by side (default: 1)
#   BRELVIK_FUZZ_ARGS     further libFuzzer options
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BRELVIK_FUZZ_DIR:-build-fuzz}
seconds=${BRELVIK_FUZZ_SECONDS:-10}
parallel=${BRELVIK_FUZZ_PARALLEL:-1}

# Targets that still trip a known fault that is being mended elsewhere run
# only when named on the command line.
declare -A skipped=()
all=(socks_reply line_stream read_line hosts_file component_text pop3_reply sasl_challenge)

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELVIK_FUZZ=ON \
  -DBRELVIK_BUILD_TESTS=OFF -DBRELVIK_BUILD_BENCH=OFF -DBRELVIK_BUILD_TOOLS=OFF -DBRELVIK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "${all[@]}"; do
    if [ -n "${skipped[$t]:-}" ]; then
      echo "fuzz.sh: $t skipped: ${skipped[$t]}" >&2
    else
      targets+=("$t")
    fi
  done
fi

mkdir -p "$build/artifacts"
run_one() {
  local t=$1 work="$build/corpus/$1"
  mkdir -p "$work"
  # An input takes milliseconds; one that takes more than 30 s (a hang: the
  # margin is for a machine busy with other work), or 2 GB, is a failure.
  "$build/fuzz/${t}_fuzz" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" ${BRELVIK_FUZZ_ARGS:-} \
    >"$build/$t.log" 2>&1
}
failed=()
running=0
declare -A pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids[$t]=$!
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
for t in "${targets[@]}"; do
  if ! wait "${pids[$t]}"; then failed+=("$t"); fi
  # One summary line per target: executions, coverage, features, corpus.
  stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/$t.log" | \
    sed 's/^stat:://' | tr -s ' \n' ' ' || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$build/$t.log" | tail -1 || true)
  echo "fuzz $t: ${cov:-no coverage line} ${stats}"
done
if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== fuzz $t failed; end of $build/$t.log:" >&2
    tail -n 60 "$build/$t.log" >&2
  done
  exit 1
fi
