#!/usr/bin/env bash
# Checks that the C++ lines changed since BASE follow .clang-format; lines
# nobody touched are left as they are, so older code never fails the check.
#   scripts/check-format.sh [BASE]
# BASE (or BRELVIK_FORMAT_BASE): a commit. By default where HEAD left
# origin/main (or main) when HEAD is not on it (a branch under review),
# otherwise HEAD~1 (the last commit or merge). Uncommitted changes count too. Prints the reformatting each
# offending hunk needs and exits 1; `clang-format -i FILE` applies it.
set -euo pipefail
cd "$(dirname "$0")/.."
format_diff=$(command -v clang-format-diff-14 || command -v clang-format-diff || true)
if [[ -z $format_diff ]]; then
  echo "check-format: clang-format-diff missing (package clang-format)" >&2
  exit 1
fi

base=${1:-${BRELVIK_FORMAT_BASE:-}}
if [[ -z $base ]]; then
  for main in origin/main main; do
    if git rev-parse -q --verify "$main" >/dev/null && ! git merge-base --is-ancestor HEAD "$main"; then
      base=$(git merge-base HEAD "$main")
      break
    fi
  done
fi
if [[ -z $base ]]; then
  if git rev-parse -q --verify HEAD~1 >/dev/null; then
    base=HEAD~1
  else
    echo "check-format: no earlier commit to compare with (a shallow clone?); nothing checked"
    exit 0
  fi
fi

files=$(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [[ -z $files ]]; then
  echo "check-format: no C++ file changed since $(git rev-parse --short "$base")"
  exit 0
fi
# shellcheck disable=SC2086  # one name per line, none with blanks
out=$(git diff -U0 --no-color "$base" -- $files | "$format_diff" -p1 -style=file)
n=$(grep -c . <<<"$files")
if [[ -n $out ]]; then
  echo "$out"
  echo "check-format: changed lines in the files above do not follow .clang-format (base $(git rev-parse --short "$base"))"
  exit 1
fi
echo "check-format: the changed lines of $n C++ files since $(git rev-parse --short "$base") are formatted"
