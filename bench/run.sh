#!/usr/bin/env bash
# Measures kelt against the tightest client of the same conversation, against the same requests
# without any file I/O, and against a raw stream of the same bytes, on data sets it makes in a
# temporary directory; checks every run's counts at the sink and prints a table. See README.md.
#
#   bench/run.sh [--quick] [--rounds N] [--spread] [--cpu N] [--clients LIST] [--log FILE]
#                [--kelt PATH --tools DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0
rounds=5
placement=pinned
cpu=""
clients="kelt yardstick floor raw"
kelt=""
tools=""
log=""

usage() {
  cat <<EOF
usage: bench/run.sh [options]
  --quick          small data sets (seconds, not minutes)
  --rounds N       measured rounds per data set, at least 5 (default 5)
  --spread         sink and clients on two different CPUs instead of one
  --cpu N          the CPU to pin to (default: the one with the fewest device interrupts)
  --clients LIST   comma-separated subset of kelt,yardstick,floor,raw (default: all)
  --log FILE       also write every measured run there: set client round seconds peak_kib
  --kelt PATH      use this kelt instead of building a release one
  --tools DIR      directory of bench_sink, bench_yardstick, bench_launch, bench_make_data
EOF
}

while (($# > 0)); do
  case $1 in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --spread) placement=spread ;;
    --cpu) cpu=$2; shift ;;
    --clients) clients=${2//,/ }; shift ;;
    --kelt) kelt=$2; shift ;;
    --tools) tools=$2; shift ;;
    --log) log=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
if ((rounds < 5)); then
  echo "run.sh: --rounds must be at least 5 (the median of five or more)" >&2
  exit 2
fi

# ---- Binaries -----------------------------------------------------------------------------

if [[ -z $kelt || -z $tools ]]; then
  build=$root/build/bench
  build_log=$build/bench-build.log
  echo "building release binaries in $build ..."
  mkdir -p "$build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$build_log" 2>&1 ||
    { tail -50 "$build_log"; exit 1; }
  cmake --build "$build" -j "$(nproc)" --target kelt bench_tools >>"$build_log" 2>&1 ||
    { tail -50 "$build_log"; exit 1; }
  [[ -n $kelt ]] || kelt=$build/kelt
  [[ -n $tools ]] || tools=$build/bench
fi
for tool in bench_sink bench_yardstick bench_launch bench_make_data; do
  [[ -x $tools/$tool ]] || { echo "run.sh: no $tools/$tool" >&2; exit 1; }
done
[[ -x $kelt ]] || { echo "run.sh: no kelt at $kelt" >&2; exit 1; }

# ---- Placement ----------------------------------------------------------------------------
# A wake-up on another CPU costs far more than a loopback round trip on one, so by default the
# sink and the clients share one CPU; --spread puts them on two.

source "$here/lib.sh"
[[ -n $cpu ]] || cpu=${quiet_cpus[0]}
client_cpu=$cpu
sink_cpu=$cpu
if [[ $placement == spread ]]; then
  for c in "${quiet_cpus[@]}"; do
    if [[ $c != "$cpu" ]]; then sink_cpu=$c; break; fi
  done
  if [[ $sink_cpu == "$cpu" ]]; then
    echo "run.sh: --spread needs two CPUs" >&2
    exit 1
  fi
fi

# ---- Data sets ----------------------------------------------------------------------------

work=$(mktemp -d /tmp/kelt-bench.XXXXXX)
sink_pid=""
cleanup() {
  if [[ -n $sink_pid ]]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

define_sets "$quick"
run_limit=300
((quick)) && run_limit=60

echo "making data sets in $work ..."
for set in "${sets[@]}"; do
  IFS='|' read -r name label files dirs size <<<"$set"
  "$tools/bench_make_data" "$work" "$name" "$files" "$dirs" "$size"
done
sync -f "$work"  # no write-back of the data sets while the clients run

# ---- Sink ---------------------------------------------------------------------------------

: >"$work/sink.out"  # there before the poll below reads it, however late the sink starts
taskset -c "$sink_cpu" "$tools/bench_sink" --idle 120 --lifetime 10800 >"$work/sink.out" &
sink_pid=$!
port=""
for _ in $(seq 200); do
  port=$(awk 'NR == 1 && $1 == "port" {print $2}' "$work/sink.out")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "run.sh: the sink did not start" >&2; exit 1; }

# ---- Runs ---------------------------------------------------------------------------------

[[ -z $log ]] || : >"$log"

# run_once SET CLIENT ROUND: one measured run, checked at the sink.
run_once() {
  local set=$1 client=$2 round=$3
  local before command
  before=$(wc -l <"$work/sink.out")
  case $client in
    kelt) command=("$kelt" 127.0.0.1 "$port" "$work/$set" '*.*') ;;
    *) command=("$tools/bench_yardstick" "$client" "$port" "$work/$set.list") ;;
  esac
  local status_line="" seconds peak status
  timeout --kill-after=5 "$run_limit" taskset -c "$client_cpu" \
    "$tools/bench_launch" "$work/result" "${command[@]}" >"$work/output" 2>&1 || true
  read -r seconds peak status <"$work/result" || status="no result"
  : >"$work/result"

  local problem=""
  if [[ $status != 0 ]]; then
    problem="exit status $status"
  elif [[ -s $work/output ]]; then
    problem="printed: $(head -c 300 "$work/output")"
  fi
  # The sink prints its line when it sees the connection close, a moment after the client exits.
  for _ in $(seq 500); do
    (($(wc -l <"$work/sink.out") > before)) && break
    sleep 0.01
  done
  status_line=$(sed -n "$((before + 1))p" "$work/sink.out")
  local mode=exchange
  [[ $client == raw ]] && mode=raw
  local want="mode=$mode $(cat "$work/$set.expect")"
  if [[ -z $problem && $status_line != "$want" ]]; then
    problem="sink counted: ${status_line:-nothing}"$'\n'"    data set has: $want"
  fi
  record_run "$set" "$client" "$round" "$seconds" "$peak" "$problem"
}

if [[ $placement == pinned ]]; then where="sink and clients on CPU $cpu"; else
  where="sink on CPU $sink_cpu, clients on CPU $client_cpu"
fi
load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "running: $rounds rounds per data set after one warm-up round, $where"
for set in "${sets[@]}"; do
  IFS='|' read -r name _ <<<"$set"
  for ((round = 0; round <= rounds; round++)); do
    for client in $clients; do run_once "$name" "$client" "$round"; done
  done
done

# ---- Table --------------------------------------------------------------------------------

baseline_rss=$(maximum <<<"${rss[one,kelt]:-}")
echo
printf '%-36s %-10s %9s %9s %7s %9s %9s %7s %7s %8s %8s\n' \
  "data set" client "median s" "fastest" "spread" "MB/s" "files/s" "/yard" "/floor" "peak KiB" "vs one"
targets=()
for set in "${sets[@]}"; do
  IFS='|' read -r name label files _ size <<<"$set"
  yard=$(median <<<"${run_times[$name,yardstick]:-}")
  floor=$(median <<<"${run_times[$name,floor]:-}")
  for client in $clients; do
    t=$(median <<<"${run_times[$name,$client]:-}")
    [[ -n $t ]] || { printf '%-36s %-10s %9s\n' "$label" "$client" failed; continue; }
    peak=$(maximum <<<"${rss[$name,$client]}")
    over="-"
    if [[ $client == kelt && -n $baseline_rss ]]; then over=$((peak - baseline_rss)); fi
    printf '%-36s %-10s %9.4f %9.4f %6s%% %9.1f %9.0f %7s %7s %8s %8s\n' "$label" "$client" "$t" \
      "$(sorted <<<"${run_times[$name,$client]}" | head -1)" \
      "$(spread <<<"${run_times[$name,$client]}")" \
      "$(awk -v b="$((files * size))" -v t="$t" 'BEGIN { print b / 1e6 / t }')" \
      "$(awk -v f="$files" -v t="$t" 'BEGIN { print f / t }')" \
      "$(ratio "$t" "$yard")" "$(ratio "$t" "$floor")" "$peak" "$over"
    if [[ $client == kelt && $name != one ]]; then
      limit=1.05
      [[ $name == small ]] && limit=1.10
      r=$(ratio "$t" "$yard")
      verdict=$(awk -v r="$r" -v l="$limit" 'BEGIN { print (r != "-" && r <= l) ? "met" : "missed" }')
      memory=$(awk -v o="$over" 'BEGIN { print (o != "-" && o <= 512) ? "met" : "missed" }')
      targets+=("$label: kelt/yardstick $r (target <= $limit: $verdict), peak memory +$over KiB (target <= 512: $memory)")
    fi
  done
done
echo
echo "MB/s counts file contents in 10^6 bytes; spread is (slowest - fastest) / median;"
echo "/yard and /floor compare medians. Load average of the machine: $load_before before the"
echo "runs, $(cut -d' ' -f1 /proc/loadavg) after: other processes on the bench's CPU show as spread."
if ((${#targets[@]} > 0)); then
  echo "targets (reported, not enforced):"
  printf '  %s\n' "${targets[@]}"
fi
if ((failures > 0)); then
  echo "$failures run(s) failed their checks"
  exit 1
fi
echo "every run's counts matched its data set"
