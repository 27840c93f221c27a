#!/usr/bin/env bash
# How many clients one receiver serves at once, and what each costs: N kelt clients, each with a
# tree of its own, started together against one kelt-recv on loopback with --max-clients N (a
# thread a connection). For each N: the wall time of the whole fleet, files/s and MB/s, and the
# receiver's peak resident memory of its own (RssAnon), its virtual size (the threads' stacks are
# reserved there), its threads and its descriptors, each per connection. Then the largest fleet
# against the smallest --max-clients: how many of its clients are refused. Every run is checked at
# its destination (file count and bytes). See README.md.
#
#   bench/clients.sh [--quick] [--rounds N] [--counts LIST] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

rounds=3
counts="64 256 1024"
build=""
quick=0

usage() {
  cat <<EOF
usage: bench/clients.sh [options]
  --quick          smaller trees (seconds, not minutes)
  --rounds N       measured rounds per client count, at least 1 (default 3)
  --counts LIST    comma-separated client counts (default 64,256,1024)
  --build DIR      use the release binaries already built there (kelt, receiver/kelt-recv)
EOF
}

while (($# > 0)); do
  case $1 in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --counts) counts=${2//,/ }; shift ;;
    --build) build=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
((rounds >= 1)) || { echo "clients.sh: --rounds must be at least 1" >&2; exit 2; }

source "$here/lib.sh"
build_release clients kelt kelt-recv bench_tools
kelt=$build/kelt
receiver=$build/receiver/kelt-recv
make_data=$build/bench/bench_make_data
for program in "$kelt" "$receiver" "$make_data"; do
  [[ -x $program ]] || { echo "clients.sh: no $program" >&2; exit 1; }
done

largest=0
smallest=0
for n in $counts; do
  ((n > largest)) && largest=$n
  ((smallest == 0 || n < smallest)) && smallest=$n
done
# Each connection holds a socket, and a directory and a file while it stores; the receiver
# refuses to start without room for them.
ulimit -n "$((largest * 8 + 256))" 2>/dev/null || {
  echo "clients.sh: cannot raise the descriptor limit to $((largest * 8 + 256)) (ulimit -Hn)" >&2
  exit 1
}

work=$(mktemp -d /tmp/kelt-clients.XXXXXX)
receiver_pid=""
cleanup() {
  [[ -z $receiver_pid ]] || { kill "$receiver_pid" 2>/dev/null; wait "$receiver_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

# Each client's tree: many small files, as a fleet's daily changes are, and a few larger ones.
if ((quick)); then
  kinds=("small|20 files of 1 KiB|20|0|1024" "large|1 file of 1 MiB|1|0|$((1 << 20))")
else
  kinds=("small|200 files of 1 KiB in 4 dirs|200|4|1024" "large|4 files of 1 MiB|4|0|$((1 << 20))")
fi
mkdir -p "$work/data" "$work/store"
echo "making $largest trees of each kind in $work/data ..."
for kind in "${kinds[@]}"; do
  IFS='|' read -r name _ files dirs size <<<"$kind"
  for ((c = 0; c < largest; c++)); do "$make_data" "$work/data" "$name-$c" "$files" "$dirs" "$size"; done
done
sync -f "$work"

status_field() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# start_receiver LIMIT: a receiver storing below $work/store; sets receiver_pid and port.
start_receiver() {
  : >"$work/receiver.out"
  "$receiver" --port 0 --root "$work/store" --max-clients "$1" >"$work/receiver.out" \
    2>"$work/receiver.err" &
  receiver_pid=$!
  port=$(port_of "$work/receiver.out") || { echo "clients.sh: kelt-recv did not start" >&2; exit 1; }
}

stop_receiver() {
  kill -TERM "$receiver_pid"
  wait "$receiver_pid" || true
  receiver_pid=""
}

# fleet N KIND ROUND: N clients at once, each with its tree of KIND; sets seconds, failed (how
# many exited 1), the receiver's peaks (anon_kib, virtual_kib, threads, fds) and problem.
fleet() {
  local n=$1 kind=$2 round=$3 pids=() start end c
  anon_kib=0 virtual_kib=0 threads=0 fds=0 failed=0 problem=""
  start=$(date +%s.%N)
  for ((c = 0; c < n; c++)); do
    "$kelt" 127.0.0.1 "$port" "$work/data/$kind-$c" '*' "r$round-$c" >"$work/client-$c.out" 2>&1 &
    pids+=($!)
  done
  local running=1
  while ((running)); do
    local value
    value=$(status_field "$receiver_pid" RssAnon); ((value > anon_kib)) && anon_kib=$value
    value=$(status_field "$receiver_pid" VmSize); ((value > virtual_kib)) && virtual_kib=$value
    value=$(status_field "$receiver_pid" Threads); ((value > threads)) && threads=$value
    value=$(ls "/proc/$receiver_pid/fd" | wc -l); ((value > fds)) && fds=$value
    running=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && { running=1; break; }; done
    sleep 0.02
  done
  for ((c = 0; c < n; c++)); do
    wait "${pids[$c]}" || failed=$((failed + 1))
  done
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
}

# check_copy DIR FILES BYTES: nothing, or what DIR holds when it is not FILES files of BYTES.
check_copy() {
  local counted
  counted=$(find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{n++; b += $1} END {printf "%d %d", n, b}')
  [[ $counted == "$2 $3" ]] || echo "copy holds $counted, data set has $2 $3; "
}

# check_stored N KIND ROUND FILES BYTES: every client's tree below the root, whole.
check_stored() {
  local n=$1 kind=$2 round=$3 files=$4 bytes=$5 c
  for ((c = 0; c < n; c++)); do
    problem+=$(check_copy "$work/store/r$round-$c" "$files" "$bytes")
    [[ ! -s $work/client-$c.out ]] || problem+="client $c printed $(head -c 200 "$work/client-$c.out"); "
  done
}

echo "running: each count of clients at once, $rounds rounds; $(nproc) CPUs"
echo
printf '%-26s %6s %9s %9s %8s %10s %10s %8s %7s\n' "each client's tree" clients "median s" \
  "files/s" "MB/s" "anon KiB/c" "virt KiB/c" threads fds
for kind in "${kinds[@]}"; do
  IFS='|' read -r name label files _ size <<<"$kind"
  for n in $counts; do
    start_receiver "$n"
    idle_anon=$(status_field "$receiver_pid" RssAnon)
    idle_virtual=$(status_field "$receiver_pid" VmSize)
    times="" anon="" virtual="" peak_threads=0 peak_fds=0
    for ((round = 0; round <= rounds; round++)); do
      fleet "$n" "$name" "$round"
      ((failed == 0)) || problem+="$failed clients failed; "
      check_stored "$n" "$name" "$round" "$files" "$((files * size))"
      rm -rf "$work/store/r$round-"*
      sync -f "$work"
      if [[ -n $problem ]]; then
        echo "CHECK FAILED: $n clients, $name, round $round: $problem"
        failures=$((failures + 1))
        continue
      fi
      ((round > 0)) || continue  # the warm-up round
      times+="$seconds "
      anon+="$(((anon_kib - idle_anon) / n)) "
      virtual+="$(((virtual_kib - idle_virtual) / n)) "
      ((threads > peak_threads)) && peak_threads=$threads
      ((fds > peak_fds)) && peak_fds=$fds
    done
    stop_receiver
    t=$(median <<<"$times")
    [[ -n $t ]] || { printf '%-26s %6s %9s\n' "$label" "$n" failed; continue; }
    printf '%-26s %6d %9.3f %9.0f %8.1f %10s %10s %8d %7d\n' "$label" "$n" "$t" \
      "$(awk -v f="$((files * n))" -v t="$t" 'BEGIN { print f / t }')" \
      "$(awk -v b="$((files * size * n))" -v t="$t" 'BEGIN { print b / 1e6 / t }')" \
      "$(maximum <<<"$anon")" "$(maximum <<<"$virtual")" "$peak_threads" "$peak_fds"
  done
done
echo
echo "anon KiB/c: the receiver's peak resident memory of its own (RssAnon: heap, stacks, buffers),"
echo "less that when it started, per client (the largest of the rounds); virt KiB/c the same of"
echo "its virtual size, where each thread's stack is reserved; threads and fds at their peak."

if ((largest > smallest)); then
  echo
  echo "$largest clients at once against --max-clients $smallest (the small trees):"
  IFS='|' read -r name _ files _ size <<<"${kinds[0]}"
  start_receiver "$smallest"
  fleet "$largest" "$name" over
  stop_receiver
  rm -rf "$work/store/rover-"*
  printf '  %d of %d clients refused (exit 1) in %.3f s\n' "$failed" "$largest" "$seconds"
  grep -c 'refused: over capacity' "$work/receiver.err" | sed 's/^/  burst lines: /'
fi

((failures == 0)) || { echo "$failures run(s) failed their checks"; exit 1; }
echo "every run's copies matched their trees"
