#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (fuzz/) and runs each for a bounded time, starting from
# the committed seeds. A crash, a leak, a sanitizer report or a broken check in a target fails the
# run; the input that did it is kept under build/fuzz/artifacts.
#   KELT_FUZZ_SECONDS  time per target (default 60)
#   KELT_FUZZ_TARGETS  targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KELT_FUZZ_BUILD:-build/fuzz}
seconds=${KELT_FUZZ_SECONDS:-60}
targets=${KELT_FUZZ_TARGETS:-"reply_fuzzer request_fuzzer name_map_fuzzer proxy_header_fuzzer"}
jobs=$(nproc)

# The processors this script may use, one number each ("0-2,5" gives 0 1 2 5).
allowed_cpus() {
  local list part
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  for part in ${list//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cpus < <(allowed_cpus)

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts" "$build/logs"
pids=()
names=()
next=0
for target in $targets; do
  seeds="fuzz/corpus/${target%_fuzzer}"
  corpus="$build/corpus/${target%_fuzzer}"
  mkdir -p "$corpus"
  # New inputs stay in the build tree; the committed seeds stay as they are.
  # Each target keeps to one processor: its threads then hand the socket back and forth without
  # waking another one.
  taskset -c "${cpus[$((next % ${#cpus[@]}))]}" "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "$seeds" >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
  names+=("$target")
  next=$((next + 1))
done

failed=0
for i in "${!pids[@]}"; do
  target=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log")
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    failed=1
    echo "fuzz: $target failed; log $build/logs/$target.log:"
    tail -n 60 "$build/logs/$target.log"
  fi
done
exit "$failed"
