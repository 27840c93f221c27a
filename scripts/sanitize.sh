#!/usr/bin/env bash
# Builds the native programs and their tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (leak checking included) and runs the unit, end-to-end, receiver and load tests with them. Any
# sanitizer report, from a test binary or from a kelt or kelt-recv they start, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELT_ASAN_BUILD:-build/asan}
jobs=$(nproc)
# -Og: a third of the compile time of -O2 under the sanitizers, and asserts stay on.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELT_WERROR=ON -DCMAKE_CXX_FLAGS=-Og \
  -DKELT_SANITIZE=address,undefined
# Every target that can carry the sanitizers; the build leaves out the one that cannot.
cmake --build "$build" -j "$jobs"

# Reports go to files as well as failing the process, so that none is lost with the output of a
# child whose stderr nobody reads.
reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=98:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=98:log_path=$reports/ubsan"

status=0
# The layout check needs no sanitizer, the benchmark measures speed, which they distort, and the
# packages are built from release trees of their own.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 1200 -E '^format$' \
  -LE 'bench|package' ||
  status=1
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: reports found:"
  for report in "$reports"/*; do
    echo "--- $report"
    cat "$report"
  done
  status=1
fi
if [ "$status" -ne 0 ]; then exit 1; fi
echo "sanitize: every test clean under AddressSanitizer and UndefinedBehaviorSanitizer"
