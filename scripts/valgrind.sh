#!/usr/bin/env bash
# Runs every end-to-end case of the native build once more with kelt under valgrind's memcheck. A
# leak, an invalid access, or a descriptor other than the standard three open when kelt exits
# fails the case (the test binary reads valgrind's report; see tests/support/client_runner.cpp).
# The cases are split in shards that run side by side, one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELT_NATIVE_BUILD:-build/native}
jobs=$(nproc)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DKELT_WERROR=ON
fi
cmake --build "$build" -j "$jobs" --target kelt kelt_e2e_tests

export KELT_TEST_WRAPPER="valgrind --quiet --read-inline-info=no --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --track-fds=yes --log-file=%q{KELT_WRAPPER_LOG}"
logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

pids=()
for ((shard = 0; shard < jobs; shard++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard \
    "$build/tests/e2e/kelt_e2e_tests" --client=native --gtest_brief=1 \
    >"$logs/shard-$shard.log" 2>&1 &
  pids+=($!)
done

failed=0
for ((shard = 0; shard < jobs; shard++)); do
  if ! wait "${pids[$shard]}"; then
    failed=1
    echo "valgrind: shard $shard failed:"
    cat "$logs/shard-$shard.log"
  fi
done
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "valgrind: every end-to-end case clean ($jobs shards, logs in $logs)"
