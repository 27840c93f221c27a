#!/usr/bin/env bash
# Builds the native programs and their tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (leak checking included) and runs the unit, end-to-end, receiver and load tests with them. Any
# sanitizer report, from a test binary or from a kelt or kelt-recv they start, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELT_ASAN_BUILD:-build/asan}
jobs=$(nproc)
# -Og: a third of the compile time of -O2 under the sanitizers, and asserts stay on.
flags="-Og -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELT_WERROR=ON -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
# The programs and the test binaries only: the benchmark's tools link statically, which the
# sanitizers do not allow, and the benchmark is not run here.
targets="kelt kelt-recv kelt_unit_tests kelt_e2e_tests receiver_tests"
if [ -f tests/load/CMakeLists.txt ]; then targets="$targets kelt_load_tests"; fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

# Reports go to files as well as failing the process, so that none is lost with the output of a
# child whose stderr nobody reads.
reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=98:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=98:log_path=$reports/ubsan"

status=0
# The layout check needs no sanitizer, and the benchmark measures speed, which they distort.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 1200 -E '^format$' -LE bench ||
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
