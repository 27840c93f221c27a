#!/usr/bin/env bash
# Runs a command again and again on a few cores, each core kept busy by a loop of its own beside
# it, and stops at the first failure. A test that passes here only most of the time is flaky:
# find the race, do not retry it.
#   scripts/under_load.sh CORES RUNS COMMAND...
#   scripts/under_load.sh 0,1 20 build/native/receiver/receiver_tests
set -euo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 CORES RUNS COMMAND..." >&2
  exit 2
fi
cores=$1
runs=$2
shift 2
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/under-load.XXXXXX")

busy=()
stop_busy() {
  [[ ${#busy[@]} -gt 0 ]] && kill "${busy[@]}" 2>/dev/null
  wait 2>/dev/null || true
}
trap stop_busy EXIT
IFS=, read -ra core_list <<<"$cores"
for core in "${core_list[@]}"; do
  taskset -c "$core" bash -c 'while :; do :; done' &
  busy+=($!)
done

start=$SECONDS
for ((run = 1; run <= runs; run++)); do
  log="$log_dir/run-$run.log"
  if ! taskset -c "$cores" "$@" >"$log" 2>&1; then
    echo "under_load: run $run of $runs failed after $((SECONDS - start)) s; its output: $log"
    exit 1
  fi
  rm -f "$log"
done
rmdir "$log_dir"
echo "under_load: $runs of $runs green in a row on cores $cores, each busy beside, in $((SECONDS - start)) s"
