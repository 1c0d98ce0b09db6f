#!/usr/bin/env bash
# The end-to-end self-update tests in a Release build of their own: a sanitizer executable is
# larger than the largest release an update may carry, so those tests cannot run in the
# sanitizer tree itself. Configures WORK_FOLDER as a Release tree of this source, builds only
# what the tests need, and runs the SelfUpdate tests there; a skipped test fails the run.
# Usage: self_update_release.sh SOURCE_FOLDER WORK_FOLDER. MERVIK_JOBS sets the build jobs (default:
# every core; the test runs alone).
set -uo pipefail
source_dir="${1:?usage: $0 SOURCE_FOLDER WORK_FOLDER}"
work="${2:?usage: $0 SOURCE_FOLDER WORK_FOLDER}"
jobs="${MERVIK_JOBS:-$(nproc)}"
mkdir -p "$work" || exit 1
log="$work/build.log"

# The build's own output goes to the log; only its end is shown, and only when it fails.
quiet() {
  if ! "$@" >>"$log" 2>&1; then
    echo "FAIL: $* (last lines of $log):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

: >"$log"
# The sanitizer tree's environment must not leak into the Release tree's tools.
unset ASAN_OPTIONS UBSAN_OPTIONS
quiet cmake -S "$source_dir" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERVIK_SANITIZE=OFF \
  -DMERVIK_FAULT_POINTS=OFF -DMERVIK_TESTS=ON
quiet ninja -C "$work" -j "$jobs" mervik mervik-next-release mervik-devserver update_test

output="$work/self-update.log"
"$work/tests/update_test" --gtest_filter='SelfUpdate*' --gtest_color=no >"$output" 2>&1
status=$?
cat "$output"
if ((status != 0)); then exit "$status"; fi
if grep -q '^\[  SKIPPED \]' "$output"; then
  echo "FAIL: a self-update test was skipped in the Release build" >&2
  exit 1
fi
if ! grep -q '^\[  PASSED  \] [1-9]' "$output"; then
  echo "FAIL: no self-update test ran" >&2
  exit 1
fi
