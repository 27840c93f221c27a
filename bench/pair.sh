#!/usr/bin/env bash
# Measures the pair that stores: kelt uploading to kelt-recv, which writes every file, against what
# a user would pick instead (rsync to an rsync daemon), against kelt-recv discarding (the
# protocol's own floor) and against cp -a of the same data set (what writing these files costs the
# file system at all). With --many N, N clients at once against the receiver and against the
# daemon. The client tls is kelt to the storing kelt-recv through stunnel and HAProxy with client
# certificates (deploy/), the secure path. Every run is checked at its destination (file count
# and bytes). See README.md.
#
#   bench/pair.sh [--quick] [--rounds N] [--cpu N] [--sets LIST] [--clients LIST] [--many N]
#                 [--scraped] [--log FILE] [--build DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0
rounds=5
cpu=""
many=0
log=""
build=""
scraped=0
only=""
clients="store discard cp rsync sync rsync-fsync"

usage() {
  cat <<EOF
usage: bench/pair.sh [options]
  --quick          small data sets (seconds, not minutes)
  --rounds N       measured rounds per data set, at least 3 (default 5)
  --cpu N          the CPU to pin to (default: the one with the fewest device interrupts)
  --sets LIST      comma-separated subset of big,small,medium (default: all)
  --clients LIST   comma-separated subset of store,discard,cp,rsync,sync,rsync-fsync,tls
                   (tls: through stunnel and HAProxy with client certificates; not by default)
  --many N         N clients at once, each with a tree of its own, unpinned, instead of the
                   single-client table
  --scraped        the storing receivers serve metrics (--metrics), scraped four times a second
                   from another CPU while every run goes on: what counting costs the uploads
  --log FILE       also write every measured run there: set client round seconds peak_kib
  --build DIR      use the release binaries already built there (kelt, receiver/kelt-recv,
                   bench/bench_launch, bench/bench_make_data)
EOF
}

while (($# > 0)); do
  case $1 in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --cpu) cpu=$2; shift ;;
    --many) many=$2; shift ;;
    --sets) only=",$2,"; shift ;;
    --clients) clients=${2//,/ }; shift ;;
    --scraped) scraped=1 ;;
    --log) log=$2; shift ;;
    --build) build=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
((rounds >= 3)) || { echo "pair.sh: --rounds must be at least 3" >&2; exit 2; }
command -v rsync >/dev/null || {
  echo "pair.sh: rsync is not installed (bash scripts/install-packages.sh --all)" >&2
  exit 1
}

# ---- Binaries -----------------------------------------------------------------------------

source "$here/lib.sh"
build_release pair kelt kelt-recv bench_tools
kelt=$build/kelt
receiver=$build/receiver/kelt-recv
launch=$build/bench/bench_launch
make_data=$build/bench/bench_make_data
for program in "$kelt" "$receiver" "$launch" "$make_data"; do
  [[ -x $program ]] || { echo "pair.sh: no $program" >&2; exit 1; }
done

[[ -n $cpu ]] || cpu=${quiet_cpus[0]}
pin=(taskset -c "$cpu")
((many == 0)) || pin=()

# ---- Servers ------------------------------------------------------------------------------

# Everything on one file system: the data, the receiver's root, the daemon's module, cp's copies.
work=$(mktemp -d /tmp/kelt-pair.XXXXXX)
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data" "$work/store" "$work/rsync" "$work/cp" "$work/void"

# start_receiver NAME OPTIONS...: kelt-recv in the background; sets NAME_port and NAME_pid.
start_receiver() {
  local name=$1
  shift
  : >"$work/$name.out"  # there before the poll below reads it, however late the job starts
  "${pin[@]}" "$receiver" --port 0 --idle-timeout 600 --max-clients 256 --summary "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$! port=""
  server_pids+=("$pid")
  port=$(port_of "$work/$name.out") || { echo "pair.sh: kelt-recv ($name) did not start" >&2; exit 1; }
  printf -v "${name}_port" '%s' "$port"
  printf -v "${name}_pid" '%s' "$pid"
}

metrics=()
((scraped)) && metrics=(--metrics 0)
start_receiver store --root "$work/store" "${metrics[@]}"
start_receiver sync --root "$work/store" --sync "${metrics[@]}"
if ((scraped)); then
  command -v curl >/dev/null || { echo "pair.sh: --scraped needs curl" >&2; exit 2; }
  # Scrapers as Prometheus would be: elsewhere, on every CPU but the one measured.
  others=""
  for c in "${allowed_cpus[@]}"; do [[ $c == "$cpu" ]] || others+="${others:+,}$c"; done
  for name in store sync; do
    port=$(sed -n 's/^metrics on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.out")
    [[ -n $port ]] || { echo "pair.sh: kelt-recv ($name) serves no metrics" >&2; exit 1; }
    taskset -c "${others:-$cpu}" bash -c "while :; do curl -s -o /dev/null http://127.0.0.1:$port/metrics; sleep 0.25; done" &
    server_pids+=($!)
  done
fi
start_receiver discard --root "$work/void" --discard

# The secure path, when asked for: a CA and a client certificate, HAProxy and stunnel with the
# shipped configurations on the same CPU, and a receiver that puts the client in a folder by its
# certificate's name.
if [[ " $clients " == *" tls "* ]]; then
  for program in openssl haproxy stunnel4; do
    command -v "$program" >/dev/null || {
      echo "pair.sh: tls needs $program (bash scripts/install-packages.sh --all)" >&2
      exit 1
    }
  done
  fail() { echo "pair.sh: $*" >&2; exit 1; }
  tls_work=$work
  pids=()
  source "$root/tests/deploy/tls_lib.sh"
  tls_pin=("${pin[@]}")
  tls_make_ca "$work/pki"
  tls_issue "$work/pki" bench-client client
  echo "cert bench-client tls" >"$work/clients"
  start_receiver tlsstore --root "$work/store" --proxy-protocol 127.0.0.2 --clients "$work/clients" \
    "${metrics[@]}"
  tls_start_haproxy "$work/pki" "$tlsstore_port"
  tls_start_stunnel stunnel "$work/pki" "$work/pki/bench-client" "$haproxy_port"
  server_pids+=("${pids[@]}")
fi

# The rsync daemon on a free port of 127.0.0.1, one module on the same file system.
rsync_port=""
for attempt in $(seq 20); do
  candidate=$(port_candidate)
  write_rsyncd_conf "127.0.0.1" "$candidate" "$work"
  "${pin[@]}" rsync --daemon --no-detach --config="$work/rsyncd.conf" &
  pid=$!
  for _ in $(seq 40); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then rsync_port=$candidate; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -n $rsync_port ]]; then server_pids+=("$pid"); break; fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
[[ -n $rsync_port ]] || { echo "pair.sh: the rsync daemon did not start" >&2; exit 1; }

# ---- One run ------------------------------------------------------------------------------

# The command of CLIENT uploading the tree at SOURCE under the fresh name TAG, and where the copy
# lands (empty for the discarding receiver).
command_of() {
  local client=$1 source=$2 tag=$3
  case $client in
    store) command=("$kelt" 127.0.0.1 "$store_port" "$source" '*.*' "$tag")
      destination=$work/store/$tag ;;
    sync) command=("$kelt" 127.0.0.1 "$sync_port" "$source" '*.*' "$tag")
      destination=$work/store/$tag ;;
    discard) command=("$kelt" 127.0.0.1 "$discard_port" "$source" '*.*' "$tag")
      destination="" ;;
    tls) command=("$kelt" 127.0.0.1 "$stunnel_port" "$source" '*.*' "$tag")
      destination=$work/store/tls/$tag ;;
    cp) command=(cp -a "$source" "$work/cp/$tag")
      destination=$work/cp/$tag ;;
    rsync) command=(rsync -a --whole-file "$source/" "rsync://127.0.0.1:$rsync_port/dest/$tag/")
      destination=$work/rsync/$tag ;;
    rsync-fsync) command=(rsync -a --whole-file --fsync "$source/"
      "rsync://127.0.0.1:$rsync_port/dest/$tag/")
      destination=$work/rsync/$tag ;;
  esac
}

# The check of one finished run: "" when the copy holds FILES files and BYTES bytes, else why.
check_copy() {
  local destination=$1 files=$2 bytes=$3 counted
  counted=$(find "$destination" -type f -printf '%s\n' 2>/dev/null |
    awk '{n++; b += $1} END {printf "%d %d", n, b}')
  [[ $counted == "$files $bytes" ]] || echo "copy holds $counted, data set has $files $bytes"
}

# The check of a discarding run: the receiver's count line of the connection.
check_discarded() {
  local before=$1 files=$2 bytes=$3 line=""
  for _ in $(seq 500); do
    line=$(tail -n +"$((before + 1))" "$work/discard.out" | grep -m1 '^connection ' || true)
    [[ -n $line ]] && break
    sleep 0.01
  done
  [[ $line == *": name=$files info=$files "*" end=$files bytes=$bytes" ]] ||
    echo "receiver counted: ${line:-nothing}"
}

[[ -z $log ]] || : >"$log"

# run_once SET CLIENT ROUND FILES BYTES: one measured run of the pinned table.
run_once() {
  local set=$1 client=$2 round=$3 files=$4 bytes=$5
  local tag="r$round-$client-$set" before seconds peak status problem=""
  command_of "$client" "$work/data/$set" "$tag"
  before=$(wc -l <"$work/discard.out")
  timeout --kill-after=5 900 "${pin[@]}" "$launch" "$work/result" "${command[@]}" \
    >"$work/output" 2>&1 || true
  read -r seconds peak status <"$work/result" || status="no result"
  : >"$work/result"
  if [[ $status != 0 ]]; then
    problem="exit status $status: $(head -c 300 "$work/output")"
  elif [[ -s $work/output ]]; then
    problem="printed: $(head -c 300 "$work/output")"
  elif [[ -n $destination ]]; then
    problem=$(check_copy "$destination" "$files" "$bytes")
  else
    problem=$(check_discarded "$before" "$files" "$bytes")
  fi
  [[ -z $destination ]] || rm -rf "$destination"
  sync -f "$work"  # the next run starts with nothing left to write back
  record_run "$set" "$client" "$round" "$seconds" "$peak" "$problem"
}

# What the flushes of the receiver with --sync cost, split into files and directories: the
# in-kernel time of each fsync, as strace -T shows it, over one upload of SET.
flush_costs() {
  local set=$1 trace=$work/flush.trace
  command -v strace >/dev/null || { echo "  (strace is not installed: flushes not split)"; return; }
  : >"$work/traced.out"
  strace -f -qq -y -T -o "$trace" -e trace=fsync "$receiver" --port 0 --root "$work/store" \
    --sync --idle-timeout 600 >"$work/traced.out" 2>&1 &
  local pid=$! port=""
  port=$(port_of "$work/traced.out") || true
  "$kelt" 127.0.0.1 "$port" "$work/data/$set" '*.*' traced >/dev/null || true
  pkill -TERM -P "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work/store/traced"
  awk '/fsync\(/ {
      match($0, /<[0-9.]+>$/); t = substr($0, RSTART + 1, RLENGTH - 2)
      if ($0 ~ /\.tmp>\)/) { nf++; tf += t } else { nd++; td += t } }
    END { printf "  flushes of files: %d, %.3f s in all, %.0f us each\n", nf, tf, nf ? 1e6 * tf / nf : 0
      printf "  flushes of directories: %d, %.3f s in all, %.0f us each\n", nd, td, nd ? 1e6 * td / nd : 0 }' \
    "$trace"
}

# ---- Many clients at once -----------------------------------------------------------------

# Resident memory of process PID in KiB that is its own (RssAnon: heap, stacks, buffers), not the
# pages of its program and libraries, which are shared, read from their files and paid once
# however many connections run.
resident_kib() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

run_many() {
  local kinds=("small|2,500 files of 1 KiB in 25 dirs|2500|25|1024"
    "large|128 files of 1 MiB|128|0|$((1 << 20))")
  ((quick)) && kinds=("small|250 files of 1 KiB in 5 dirs|250|5|1024"
    "large|16 files of 1 MiB|16|0|$((1 << 20))")
  echo "making $many trees of each kind in $work/data ..."
  for kind in "${kinds[@]}"; do
    IFS='|' read -r name _ files dirs size <<<"$kind"
    for ((n = 0; n < many; n++)); do "$make_data" "$work/data" "$name-$n" "$files" "$dirs" "$size"; done
  done
  sync -f "$work"
  echo "running: $many clients at once, unpinned, $rounds rounds; $(nproc) CPUs"
  echo
  printf '%-32s %-6s %9s %10s %9s %16s\n' "each client's tree" client "median s" "files/s" "MB/s" \
    "receiver KiB/conn"
  # Measured against the receiver as it started, before any connection: memory a connection
  # leaves behind (in the allocator's arenas, say) counts too.
  local idle
  idle=$(resident_kib "$store_pid")
  for kind in "${kinds[@]}"; do
    IFS='|' read -r name label files _ size <<<"$kind"
    for client in store rsync; do
      local times="" per_connection=""
      for ((round = 0; round <= rounds; round++)); do
        local peak=0 pids=() start end problem=
        start=$(date +%s.%N)
        for ((n = 0; n < many; n++)); do
          command_of "$client" "$work/data/$name-$n" "m$round-$client-$name-$n"
          "${command[@]}" >"$work/many-$n.out" 2>&1 &
          pids+=($!)
        done
        while :; do
          local now running=0
          now=$(resident_kib "$store_pid")
          ((now > peak)) && peak=$now
          for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
          ((running)) || break
          sleep 0.02
        done
        for ((n = 0; n < many; n++)); do
          wait "${pids[$n]}" || problem+="client $n failed; "
          [[ ! -s $work/many-$n.out ]] || problem+="client $n printed $(head -c 200 "$work/many-$n.out"); "
        done
        end=$(date +%s.%N)
        for ((n = 0; n < many; n++)); do
          command_of "$client" "$work/data/$name-$n" "m$round-$client-$name-$n"
          problem+=$(check_copy "$destination" "$files" "$((files * size))")
          rm -rf "$destination"
        done
        sync -f "$work"
        if [[ -n $problem ]]; then
          echo "CHECK FAILED: $many clients, $name, $client, round $round: $problem"
          failures=$((failures + 1))
          continue
        fi
        if ((round > 0)); then
          times+="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') "
          [[ $client == store ]] && per_connection+="$(((peak - idle) / many)) "
          [[ -z $log ]] || echo "many-$name $client $round $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }') $peak" >>"$log"
        fi
      done
      local t
      t=$(median <<<"$times")
      [[ -n $t ]] || { printf '%-32s %-6s %9s\n' "$label" "$client" failed; continue; }
      printf '%-32s %-6s %9.3f %10.0f %9.1f %16s\n' "$label" "$client" "$t" \
        "$(awk -v f="$((files * many))" -v t="$t" 'BEGIN { print f / t }')" \
        "$(awk -v b="$((files * size * many))" -v t="$t" 'BEGIN { print b / 1e6 / t }')" \
        "$(if [[ $client == store ]]; then maximum <<<"$per_connection"; else echo -; fi)"
    done
  done
  echo
  echo "receiver KiB/conn: the receiver's peak resident memory of its own (RssAnon: not its code)"
  echo "during a round, less that when it started, divided by the clients (the largest of the"
  echo "rounds)."
}

if ((many > 0)); then
  run_many
  ((failures == 0)) || { echo "$failures run(s) failed their checks"; exit 1; }
  echo "every run's copies matched their trees"
  exit 0
fi

# ---- The pinned table ---------------------------------------------------------------------

define_sets "$quick"
sets=("${sets[@]:1}")  # no memory baseline here
if [[ -n $only ]]; then
  chosen=()
  for set in "${sets[@]}"; do [[ $only == *",${set%%|*},"* ]] && chosen+=("$set"); done
  sets=("${chosen[@]}")
fi
echo "making data sets in $work/data ..."
for set in "${sets[@]}"; do
  IFS='|' read -r name label files dirs size <<<"$set"
  "$make_data" "$work/data" "$name" "$files" "$dirs" "$size"
done
sync -f "$work"

load_before=$(cut -d' ' -f1 /proc/loadavg)
echo "running: $rounds rounds per data set after one warm-up round, servers and clients on CPU $cpu"
for set in "${sets[@]}"; do
  IFS='|' read -r name _ files _ size <<<"$set"
  for ((round = 0; round <= rounds; round++)); do
    for client in $clients; do run_once "$name" "$client" "$round" "$files" "$((files * size))"; done
  done
done

echo
printf '%-36s %-12s %9s %9s %7s %9s %9s %8s\n' "data set" client "median s" "fastest" "spread" \
  "MB/s" "files/s" "peak KiB"
for set in "${sets[@]}"; do
  IFS='|' read -r name label files _ size <<<"$set"
  for client in $clients; do
    t=$(median <<<"${run_times[$name,$client]:-}")
    [[ -n $t ]] || { printf '%-36s %-12s %9s\n' "$label" "$client" failed; continue; }
    printf '%-36s %-12s %9.4f %9.4f %6s%% %9.1f %9.0f %8s\n' "$label" "$client" "$t" \
      "$(sorted <<<"${run_times[$name,$client]}" | head -1)" \
      "$(spread <<<"${run_times[$name,$client]}")" \
      "$(awk -v b="$((files * size))" -v t="$t" 'BEGIN { print b / 1e6 / t }')" \
      "$(awk -v f="$files" -v t="$t" 'BEGIN { print f / t }')" \
      "$(maximum <<<"${rss[$name,$client]}")"
  done
done

echo
echo "store: kelt to kelt-recv writing every file; discard: kelt to kelt-recv --discard, the"
echo "protocol's own floor; cp: cp -a of the data set; rsync: rsync -a --whole-file to an rsync"
echo "daemon; sync and rsync-fsync: the same with kelt-recv --sync and rsync --fsync. Every copy"
echo "on the same file system. tls: kelt through stunnel and HAProxy (TLS with client"
echo "certificates) to kelt-recv storing, each client in its folder. Load average: $load_before"
echo "before, $(cut -d' ' -f1 /proc/loadavg) after."
for set in "${sets[@]}"; do
  IFS='|' read -r name label _ _ _ <<<"$set"
  secure=$(median <<<"${run_times[$name,tls]:-}") plain=$(median <<<"${run_times[$name,store]:-}")
  [[ -n $secure && -n $plain ]] &&
    echo "  $label: tls / store $(ratio "$secure" "$plain") (the secure path's cost, for information)"
done
echo "targets (reported, not enforced):"
for set in "${sets[@]}"; do
  IFS='|' read -r name label files _ _ <<<"$set"
  m() { median <<<"${run_times[$name,$1]:-}"; }
  store=$(m store) discard=$(m discard) copy=$(m cp) rs=$(m rsync) sync_t=$(m sync) rf=$(m rsync-fsync)
  [[ -n $store && -n $discard && -n $copy ]] || continue
  verdict() { awk -v r="$1" -v l="$2" 'BEGIN { print (r != "-" && r <= l) ? "met" : "missed" }'; }
  # What storing adds over the protocol's own floor, next to what writing the files costs at all.
  excess=$(awk -v s="$store" -v d="$discard" 'BEGIN { printf "%.4f", s - d }')
  echo "  $label:"
  echo "    storing - discarding $excess s vs cp -a $copy s ($(ratio "$excess" "$copy") of it;" \
    "target <= 1: $(verdict "$(ratio "$excess" "$copy")" 1))"
  [[ -n $rs && -n $sync_t && -n $rf ]] || continue
  case $name in big) limit=0.6 ;; medium) limit=0.8 ;; *) limit=1.6 ;; esac
  pair=$(ratio "$store" "$rs")
  synced=$(ratio "$sync_t" "$rf")
  echo "    pair / rsync pair $pair (target <= $limit: $(verdict "$pair" "$limit"));" \
    "the floor, discard / rsync: $(ratio "$discard" "$rs")"
  if [[ $name == small ]]; then
    echo "    --sync pair / rsync --fsync pair $synced (reported);" \
      "per file, --sync adds $(awk -v a="$sync_t" -v b="$store" -v f="$files" 'BEGIN { printf "%.0f", 1e6 * (a - b) / f }') us"
    flush_costs "$name"
  else
    echo "    --sync pair / rsync --fsync pair $synced (target <= 1.1: $(verdict "$synced" 1.1))"
  fi
done
if ((failures > 0)); then
  echo "$failures run(s) failed their checks"
  exit 1
fi
echo "every run's copies matched their data sets"
