#!/usr/bin/env bash
# kelt over an emulated long link: two network namespaces of the script's own, joined through a
# VDE hub and a wirefilter that delays every packet, and a token bucket where the link has a
# bandwidth. Measures kelt without a window and with each KELT_WINDOW value asked for, uploading
# to kelt-recv, which stores every file, against rsync to its daemon: the first upload of each
# data set and its re-run with nothing changed, in interleaved rounds. Every stored copy is
# compared byte for byte with its source after each run, the re-run's too. See README.md.
#
#   bench/wan.sh [--quick] [--rounds N] [--links LIST] [--windows LIST] [--sets LIST]
#                [--congestion LIST] [--once-over S] [--max-run S] [--build DIR]
#                [--kelt PATH] [--kelt-recv PATH] [--log FILE]
#
# Needs root (namespaces, tap devices), ip, tc, ping, vde_switch, wirefilter and rsync
# (bash scripts/install-packages.sh --all). Everything it makes it removes: the namespaces with
# their links, every process it started, its temporary directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

quick=0
rounds=""
links=""
windows="off 64"
only=""
congestions=""
once_over=30
max_run=300
build=""
kelt=""
receiver=""
log=""

usage() {
  cat <<EOF
usage: bench/wan.sh [options]
  --quick         a small subset in about two minutes: one link (10 ms at 100 Mbit/s), small
                  data sets, three rounds
  --rounds N      measured rounds, at least 3 (default 5; 3 with --quick)
  --links LIST    comma-separated links, each RTT in ms or RTT@MBIT for a bandwidth in Mbit/s
                  (default 10,10@100,50@20; --rtts is the same option)
  --windows LIST  comma-separated KELT_WINDOW values, each a kelt variant; "off" runs kelt with
                  the setting unset (default off,64)
  --sets LIST     comma-separated subset of big,small,tiny,many (default all; --quick has no
                  many)
  --congestion LIST
                  comma-separated TCP congestion controls to run under, each set in both
                  namespaces (default: the system's), from
                  net.ipv4.tcp_available_congestion_control; one the system does not allow is
                  allowed for the length of the run
  --once-over S   a variant whose first upload and re-run of a set together take more than S
                  seconds in the warm-up round is measured by that round alone (default 30)
  --max-run S     a run is stopped after S seconds, and kelt without a window is not run on a
                  set where one round trip per request would take longer (default 300)
  --build DIR     use the release binaries already built there (kelt, receiver/kelt-recv,
                  bench/bench_launch, bench/bench_make_data)
  --kelt PATH     the kelt to measure (default: the build's)
  --kelt-recv PATH
                  the kelt-recv to upload to (default: the build's)
  --log FILE      also write every measured run there: congestion link set run client round
                  seconds
EOF
}

while (($# > 0)); do
  case $1 in
    --quick) quick=1; shift; continue ;;
    --rounds) rounds=$2 ;;
    --links | --rtts) links=${2//,/ } ;;
    --windows) windows=${2//,/ } ;;
    --sets) only=",$2," ;;
    --congestion) congestions=${2//,/ } ;;
    --once-over) once_over=$2 ;;
    --max-run) max_run=$2 ;;
    --build) build=$2 ;;
    --kelt) kelt=$2 ;;
    --kelt-recv) receiver=$2 ;;
    --log) log=$2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  (($# >= 2)) || { usage >&2; exit 2; }
  shift 2
done
if ((quick)); then
  rounds=${rounds:-3}
  links=${links:-10@100}
else
  rounds=${rounds:-5}
  links=${links:-10 10@100 50@20}
fi
if ! [[ $rounds =~ ^[0-9]+$ ]] || ((rounds < 3)); then
  echo "wan.sh: --rounds must be a number, at least 3" >&2
  exit 2
fi
for link in $links; do
  [[ $link =~ ^[1-9][0-9]*(@[1-9][0-9]*)?$ ]] ||
    { echo "wan.sh: a link is RTT or RTT@MBIT in whole numbers, not $link" >&2; exit 2; }
done
for limit in "$once_over" "$max_run"; do
  [[ $limit =~ ^[1-9][0-9]*$ ]] || { echo "wan.sh: $limit is not a whole number of seconds" >&2; exit 2; }
done
((EUID == 0)) || { echo "wan.sh: needs root for its network namespaces" >&2; exit 1; }
for tool in ip tc ping vde_switch wirefilter rsync; do
  command -v "$tool" >/dev/null || {
    echo "wan.sh: $tool is missing (bash scripts/install-packages.sh --all)" >&2
    exit 1
  }
done
available=$(cat /proc/sys/net/ipv4/tcp_available_congestion_control)
for cc in $congestions; do
  [[ " $available " == *" $cc "* ]] ||
    { echo "wan.sh: congestion control $cc is not one of: $available" >&2; exit 2; }
done

# ---- Binaries -----------------------------------------------------------------------------

source "$here/lib.sh"
build_release wan kelt kelt-recv bench_tools
kelt=${kelt:-$build/kelt}
receiver=${receiver:-$build/receiver/kelt-recv}
launch=$build/bench/bench_launch
make_data=$build/bench/bench_make_data
for program in "$kelt" "$receiver" "$launch" "$make_data"; do
  [[ -x $program ]] || { echo "wan.sh: no $program" >&2; exit 1; }
done
started=$(date +%s)

# ---- The link -----------------------------------------------------------------------------
# client namespace: c0 10.231.0.1 ─ veth ─┐
#                                         wire namespace: bridge b1 + tap a ─ vde_switch (hub)
#                                                         ─ wirefilter (delay) ─ tap b + bridge b2
# server namespace: s0 10.231.0.2 ─ veth ─┘
# The addresses exist only inside these namespaces, which have no route anywhere else. A link's
# bandwidth is a token bucket on the wire namespace's end of each veth, one per direction.

tag=kwan$$
client_ns=$tag-c
server_ns=$tag-s
wire_ns=$tag-w
client_ip=10.231.0.1
server_ip=10.231.0.2
work=$(mktemp -d /tmp/kelt-wan.XXXXXX)
pids=()        # started here: kelt-recv, the rsync daemon, the run under way
daemons=()     # pid files of vde_switch and wirefilter, which detach
namespaces=()
allowed_before=""  # the system's allowed congestion controls, when the run added one

stop_pid() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
}
# stop_tree PID: the process and every descendant of it, the descendants first, so that a run
# interrupted stops its client too and not only the launcher that waits for it.
stop_tree() {
  local children child
  children=$(cat /proc/"$1"/task/*/children 2>/dev/null || true)
  for child in $children; do stop_tree "$child"; done
  stop_pid "$1"
}
cleanup() {
  set +e
  for pid in "${pids[@]}"; do stop_tree "$pid"; wait "$pid" 2>/dev/null; done
  for file in "${daemons[@]}"; do [[ -s $file ]] && stop_pid "$(cat "$file")"; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [[ -z $allowed_before ]] ||
    sysctl -q -w net.ipv4.tcp_allowed_congestion_control="$allowed_before"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_wire() { ip netns exec "$wire_ns" "$@"; }
in_client() { ip netns exec "$client_ns" "$@"; }
for ns in "$client_ns" "$server_ns" "$wire_ns"; do
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
done
ip link add c0 netns "$client_ns" type veth peer name c1 netns "$wire_ns"
ip link add s0 netns "$server_ns" type veth peer name s1 netns "$wire_ns"
ip -n "$client_ns" addr add "$client_ip/24" dev c0
ip -n "$server_ns" addr add "$server_ip/24" dev s0
ip -n "$client_ns" link set c0 up
ip -n "$server_ns" link set s0 up
# No connection starts from what an earlier one learned of the path (its slow-start threshold,
# its round trip): every run begins as the first would.
for ns in "$client_ns" "$server_ns"; do
  ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_no_metrics_save=1
done
in_wire ip tuntap add tapa mode tap
in_wire ip tuntap add tapb mode tap
ip -n "$wire_ns" link add b1 type bridge
ip -n "$wire_ns" link add b2 type bridge
for pair in c1:b1 tapa:b1 s1:b2 tapb:b2; do ip -n "$wire_ns" link set "${pair%:*}" master "${pair#*:}"; done
for device in c1 s1 tapa tapb b1 b2; do ip -n "$wire_ns" link set "$device" up; done

daemons+=("$work/switch.pid")
in_wire vde_switch --daemon --hub --tap tapa --sock "$work/switch" --pidfile "$work/switch.pid" \
  </dev/null >"$work/switch.log" 2>&1

# set_congestion NAME: both ends pace or not as the congestion control says; every client of a
# round runs under the same one. A namespace may only choose one of the system's allowed
# controls: one that is not is allowed for the length of the run, the list put back at the end.
set_congestion() {
  local ns allowed
  allowed=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
  if [[ " $allowed " != *" $1 "* ]]; then
    [[ -n $allowed_before ]] || allowed_before=$allowed
    echo "allowing $1 beside $allowed (net.ipv4.tcp_allowed_congestion_control) for this run"
    sysctl -q -w net.ipv4.tcp_allowed_congestion_control="$allowed $1"
  fi
  for ns in "$client_ns" "$server_ns"; do
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_congestion_control="$1"
  done
}

# set_link RTT [MBIT]: a wirefilter that delays each direction by half of RTT ms (all of it one
# way when RTT is odd: it counts whole milliseconds), with MBIT a token bucket of that rate on
# each direction, its queue one bandwidth-delay product (at least 64 KiB) and its burst a
# millisecond of the rate (at least two frames); then the round trip ping measures, in
# `measured`.
set_link() {
  local ms=$1 mbit=${2:-} delay device
  [[ -s $work/filter.pid ]] && stop_pid "$(cat "$work/filter.pid")"
  rm -f "$work/filter.pid"
  if ((ms % 2 == 0)); then delay=$((ms / 2)); else delay=LR$ms; fi
  daemons+=("$work/filter.pid")
  in_wire wirefilter --daemon --pidfile "$work/filter.pid" -v "$work/switch:tap://tapb" \
    -d "$delay" </dev/null >"$work/filter.log" 2>&1
  for device in c1 s1; do
    if [[ -n $mbit ]]; then
      local bytes_per_ms=$((mbit * 1000000 / 8 / 1000))
      local burst=$((bytes_per_ms > 3028 ? bytes_per_ms : 3028))
      local queue=$((bytes_per_ms * ms > 65536 ? bytes_per_ms * ms : 65536))
      in_wire tc qdisc replace dev "$device" root tbf rate "${mbit}mbit" burst "$burst" limit "$queue"
    else
      in_wire tc qdisc del dev "$device" root 2>/dev/null || true
    fi
  done
  for _ in $(seq 100); do
    in_client ping -c 1 -W 1 -q "$server_ip" >/dev/null 2>&1 && break
    sleep 0.1
  done
  measured=$(in_client ping -c 20 -i 0.05 -q "$server_ip" | awk -F/ '/^rtt/ {print $5}')
  [[ -n $measured ]] || { echo "wan.sh: no round trip through the link" >&2; exit 1; }
}

# ---- Servers ------------------------------------------------------------------------------

set_link "${links%%[ @]*}"

mkdir -p "$work/data" "$work/store" "$work/rsync"
: >"$work/receiver.out"
ip netns exec "$server_ns" "$receiver" --listen "$server_ip" --port 0 --root "$work/store" \
  --idle-timeout 600 >"$work/receiver.out" 2>"$work/receiver.err" &
pids+=($!)
receiver_port=$(port_of "$work/receiver.out") || { echo "wan.sh: kelt-recv did not start" >&2; exit 1; }

# The daemon's port is fixed: nothing else can listen in the script's own namespace.
rsync_port=8730
write_rsyncd_conf "$server_ip" "$rsync_port" "$work"
ip netns exec "$server_ns" rsync --daemon --no-detach --config="$work/rsyncd.conf" &
pids+=($!)
rsync_up=0
for _ in $(seq 100); do
  if in_client timeout 2 bash -c "exec 3<>/dev/tcp/$server_ip/$rsync_port" 2>/dev/null; then
    rsync_up=1
    break
  fi
  sleep 0.05
done
((rsync_up)) || { echo "wan.sh: the rsync daemon did not start" >&2; exit 1; }

# ---- Data sets ----------------------------------------------------------------------------

# Each name|label|files|directories|bytes per file.
if ((quick)); then
  sets=("big|one file of 8 MiB|1|0|$((8 << 20))"
    "small|20 files of 64 KiB|20|0|$((64 << 10))"
    "tiny|200 files of 1 KiB in 10 dirs|200|10|1024")
  probe_size=$((8 << 20))
else
  sets=("big|one file of 64 MiB|1|0|$((64 << 20))"
    "small|200 files of 64 KiB|200|0|$((64 << 10))"
    "tiny|2,000 files of 1 KiB in 20 dirs|2000|20|1024"
    "many|20,000 files of 1 KiB in 100 dirs|20000|100|1024")
  probe_size=$((64 << 20))
fi
if [[ -n $only ]]; then
  chosen=()
  for set in "${sets[@]}"; do [[ $only == *",${set%%|*},"* ]] && chosen+=("$set"); done
  sets=("${chosen[@]}")
  ((${#sets[@]} > 0)) || { echo "wan.sh: --sets chose none of the data sets" >&2; exit 2; }
fi
echo "making data sets in $work/data ..."
for set in "${sets[@]}"; do
  IFS='|' read -r name _ files dirs size <<<"$set"
  "$make_data" "$work/data" "$name" "$files" "$dirs" "$size"
done
# One file that measures what each link carries: a timed rsync of it.
"$make_data" "$work" probe 1 0 "$probe_size"
sync -f "$work"

clients=()
for w in $windows; do
  [[ $w == off ]] && clients+=(kelt-off) || clients+=("kelt-w$w")
done
clients+=(rsync)

# ---- Runs ---------------------------------------------------------------------------------

[[ -z $log ]] || : >"$log"
declare -A times plan link_text

# run_client CLIENT SET RUN_TAG RERUN: one upload from the client namespace through the launcher,
# stopped after max_run seconds; sets `seconds`, and `problem` when the run failed its check
# (its exit status, anything it printed, its stored copy against the data set; a re-run also
# stores nothing anew) or `cut` when it was stopped.
run_client() {
  local client=$1 set=$2 run_tag=$3 rerun=$4 command destination status from
  problem="" cut=0 seconds=""
  case $client in
    kelt-*)
      local window=${client#kelt-} environment=()
      [[ $window == off ]] || environment=("KELT_WINDOW=${window#w}")
      command=(env "${environment[@]}" "$kelt" "$server_ip" "$receiver_port" "$work/data/$set"
        '*.*' "$run_tag")
      destination=$work/store/$run_tag/${work#/}/data/$set
      from=$(stat -c %s "$work/receiver.out") ;;
    rsync)
      # On the re-run rsync lists what it changes, and must list nothing.
      command=(rsync -a --whole-file)
      ((rerun)) && command+=(--itemize-changes)
      command+=("$work/data/$set/" "rsync://$server_ip:$rsync_port/dest/$run_tag/")
      destination=$work/rsync/$run_tag ;;
  esac
  # In the background, so that a signal to the script ends the run at once: the clean-up stops
  # the launcher and what it started.
  in_client "$launch" "$work/result" timeout --kill-after=5 "$max_run" "${command[@]}" \
    >"$work/output" 2>&1 &
  local runner=$!
  pids+=("$runner")
  wait "$runner" || true
  unset 'pids[-1]'
  read -r seconds _ status <"$work/result" || status="no result"
  : >"$work/result"
  if [[ $status == 124 || $status == 137 ]]; then
    cut=1
  elif [[ $status != 0 ]]; then
    problem="exit status $status: $(head -c 300 "$work/output")"
  elif [[ -s $work/output ]]; then
    problem="printed: $(head -c 300 "$work/output")"
  elif ! diff -r -q "$work/data/$set" "$destination" >"$work/diff" 2>&1; then
    problem="the copy differs: $(head -c 300 "$work/diff")"
  elif [[ $client == kelt-* ]]; then
    # kelt-recv prints a line for every file, stored or skipped (unchanged): all stored on the
    # first upload, all skipped on the re-run. It writes its last lines when the connection
    # ends, up to half a round trip after kelt exits; the next run starts only once they are
    # out, so that none of them is counted as the next run's.
    local want skipped=0 stored=0 whole
    want=$(find "$work/data/$set" -type f | wc -l)
    for _ in $(seq 100); do
      tail -c +$((from + 1)) "$work/receiver.out" >"$work/lines"
      skipped=$(grep -c "^skipped $run_tag/.* (unchanged)" "$work/lines" || true)
      stored=$(grep -c "^stored $run_tag/" "$work/lines" || true)
      ((skipped + stored < want)) || break
      sleep 0.05
    done
    if ((rerun)); then
      whole=$((skipped == want && stored == 0))
    else
      whole=$((stored == want && skipped == 0))
    fi
    ((whole)) || problem="kelt-recv stored $stored and skipped $skipped of the $want files"
  fi
}

# remove_folders RUN_TAG: the run's folders at both servers. A server may still be finishing the
# connection when its client has exited; a folder that gains an entry while it is removed is
# removed again, and said so.
remove_folders() {
  local try
  for try in $(seq 50); do
    rm -rf "$work/store/$1" "$work/rsync/$1" 2>/dev/null && break
    sleep 0.1
  done
  if [[ -e $work/store/$1 || -e $work/rsync/$1 ]]; then
    echo "note: $1's folder could not be removed: it is still being written to"
  elif ((try > 1)); then
    echo "note: $1's folder was still being written to after the run; removed on try $try"
  fi
}

# run_pair ROUND CONGESTION LINK SET CLIENT: the first upload of the set into a new folder and
# its re-run, both checked, then the folder removed; the times kept under the pair's key.
run_pair() {
  local round=$1 key="$2|$3|$4|$5" set=$4 client=$5 first rerun_seconds
  local run_tag="r$round-$client-$set"
  run_client "$client" "$set" "$run_tag" 0
  first=$seconds
  if [[ -z $problem ]] && ((!cut)); then
    run_client "$client" "$set" "$run_tag" 1
  fi
  rerun_seconds=$seconds
  remove_folders "$run_tag"
  if [[ -n $problem ]]; then
    echo "CHECK FAILED: $2, $3, $set, $client, round $round: $problem"
    failures=$((failures + 1))
    plan[$key]=failed
    return 0
  fi
  if ((cut)); then
    echo "stopped after $max_run s: $2, $3, $set, $client, round $round"
    plan[$key]="cut"
    return 0
  fi
  if ((round == 0)); then
    local total
    total=$(awk -v a="$first" -v b="$rerun_seconds" 'BEGIN { print a + b }')
    if awk -v t="$total" -v limit="$once_over" 'BEGIN { exit !(t > limit) }'; then
      plan[$key]=once
    else
      return 0
    fi
  fi
  times[$key|first]+="$first "
  times[$key|rerun]+="$rerun_seconds "
  [[ -z $log ]] || printf '%s %s %s first %s %s %s\n%s %s %s rerun %s %s %s\n' "$2" "$3" \
    "$set" "$client" "$round" "$first" "$2" "$3" "$set" "$client" "$round" "$rerun_seconds" >>"$log"
}

# stop_and_wait_floor SET RTT: the seconds kelt without a window needs at least on the set's
# first upload, one round trip for each request (name, info, the chunks, end) of every file.
stop_and_wait_floor() {
  local set name files size
  for set in "${sets[@]}"; do
    IFS='|' read -r name _ files _ size <<<"$set"
    [[ $name == "$1" ]] || continue
    awk -v f="$files" -v s="$size" -v rtt="$2" \
      'BEGIN { print f * (3 + int((s + 61439) / 61440)) * rtt / 1000 }'
  done
}

[[ -n $congestions ]] || congestions=$(in_client sysctl -n net.ipv4.tcp_congestion_control)
for cc in $congestions; do
  set_congestion "$cc"
  for link in $links; do
    rtt=${link%@*}
    mbit=""
    [[ $link == *@* ]] && mbit=${link#*@}
    set_link "$rtt" "$mbit"
    # What the link carries, under this congestion control: rsync of one file, timed.
    in_client "$launch" "$work/result" rsync -a --whole-file "$work/probe/" \
      "rsync://$server_ip:$rsync_port/dest/probe/" >"$work/output" 2>&1 || true
    read -r seconds _ status <"$work/result" || status="no result"
    [[ $status == 0 ]] || { echo "wan.sh: rsync could not measure the link: $(head -c 300 "$work/output")" >&2; exit 1; }
    rm -rf "$work/rsync/probe"
    carried=$(awk -v b="$probe_size" -v t="$seconds" 'BEGIN { printf "%.0f", b * 8 / 1e6 / t }')
    link_text[$cc|$link]="$rtt ms${mbit:+, $mbit Mbit/s} ($measured ms, $carried Mbit/s)"
    echo "$cc, link $rtt ms${mbit:+ at $mbit Mbit/s}: ping $measured ms, rsync of" \
      "$((probe_size >> 20)) MiB at $carried Mbit/s; $rounds rounds after one warm-up round" \
      "(load $(cut -d' ' -f1 /proc/loadavg))"
    for set in "${sets[@]}"; do
      for client in "${clients[@]}"; do
        [[ $client == kelt-off || $client == kelt-w1 ]] || continue
        floor=$(stop_and_wait_floor "${set%%|*}" "$measured")
        key="$cc|$link|${set%%|*}|$client"
        if awk -v f="$floor" -v limit="$max_run" 'BEGIN { exit !(f > limit) }'; then
          plan[$key]="skipped:$floor"
        fi
      done
    done
    for ((round = 0; round <= rounds; round++)); do
      for set in "${sets[@]}"; do
        for client in "${clients[@]}"; do
          key="$cc|$link|${set%%|*}|$client"
          [[ -z ${plan[$key]:-} ]] || continue
          run_pair "$round" "$cc" "$link" "${set%%|*}" "$client"
        done
      done
      echo "  round $round done after $((($(date +%s) - started) / 60)) min"
    done
  done
done

# ---- Table --------------------------------------------------------------------------------

# cell KEY RUN: the median of a client's runs, or why there is none (a first upload that was
# stopped has no re-run).
cell() {
  local state=${plan[$1]:-} t
  case $state in
    skipped:*) echo "skipped"; return ;;
    cut) [[ $2 == first ]] && echo "> $max_run s" || echo "-"; return ;;
    failed) echo "failed"; return ;;
  esac
  t=$(median <<<"${times[$1|$2]:-}")
  [[ -n $t ]] || { echo "-"; return; }
  if [[ $state == once ]]; then printf '%.3f s (1 run)' "$t"; else printf '%.3f s' "$t"; fi
}
cell_ratio() {
  local t rs
  t=$(median <<<"${times[$1|$3]:-}")
  rs=$(median <<<"${times[$2|$3]:-}")
  [[ -n $t && -n $rs ]] || { echo "-"; return; }
  awk -v a="$t" -v b="$rs" 'BEGIN { printf "%.2f", a / b }'
}

echo
printf '%-7s %-10s %-6s %-6s %-10s %9s %7s %5s %8s\n' cc link "set" run client "median s" \
  spread runs /rsync
for cc in $congestions; do
  for link in $links; do
    for set in "${sets[@]}"; do
      name=${set%%|*}
      for run in first rerun; do
        for client in "${clients[@]}"; do
          key="$cc|$link|$name|$client"
          values=${times[$key|$run]:-}
          t=$(median <<<"$values")
          if [[ -z $t ]]; then
            printf '%-7s %-10s %-6s %-6s %-10s %9s\n' "$cc" "$link" "$name" "$run" "$client" \
              "$(cell "$key" "$run")"
            continue
          fi
          printf '%-7s %-10s %-6s %-6s %-10s %9.3f %6s%% %5s %8s\n' "$cc" "$link" "$name" \
            "$run" "$client" "$t" "$(spread <<<"$values")" "$(wc -w <<<"$values")" \
            "$(ratio "$t" "$(median <<<"${times[$cc|$link|$name|rsync|$run]:-}")")"
        done
      done
    done
  done
done

echo
header="| congestion | link (ping, rsync's rate) | data set | run |"
rule="|---|---|---|---|"
for client in "${clients[@]}"; do header+=" $client |"; rule+="---|"; done
for client in "${clients[@]}"; do
  [[ $client == rsync ]] || { header+=" ${client#kelt-} / rsync |"; rule+="---|"; }
done
echo "$header"
echo "$rule"
for cc in $congestions; do
  for link in $links; do
    for set in "${sets[@]}"; do
      IFS='|' read -r name label _ <<<"$set"
      for run in first rerun; do
        row="| $cc | ${link_text[$cc|$link]} | $label | ${run/rerun/re-run} |"
        for client in "${clients[@]}"; do row+=" $(cell "$cc|$link|$name|$client" "$run") |"; done
        for client in "${clients[@]}"; do
          [[ $client == rsync ]] ||
            row+=" $(cell_ratio "$cc|$link|$name|$client" "$cc|$link|$name|rsync" "$run") |"
        done
        echo "$row"
      done
    done
  done
done
echo
echo "Medians of $rounds interleaved rounds after a warm-up round; (1 run): the warm-up round"
echo "alone, where the first upload and the re-run took more than $once_over s together;"
echo "skipped: kelt without a window, whose round trip per request would take more than"
echo "$max_run s. kelt-off: kelt with KELT_WINDOW unset, kelt-wN with KELT_WINDOW=N, uploading"
echo "to kelt-recv storing every file; rsync: rsync -a --whole-file to an rsync daemon. The"
echo "re-run uploads the same tree again, every file unchanged. Spread: (slowest - fastest) /"
echo "median. Load average now: $(cut -d' ' -f1 /proc/loadavg); the run took" \
  "$((($(date +%s) - started + 30) / 60)) min."

# Goals for each window, reported and not enforced: small files, first and re-run, no slower
# than rsync; the big file within 1.05 times rsync.
echo "goals (reported, not enforced): small, tiny and many no slower than rsync, first and"
echo "re-run; big within 1.05 times rsync:"
for cc in $congestions; do
  for link in $links; do
    for client in "${clients[@]}"; do
      [[ $client == rsync || $client == kelt-off || $client == kelt-w1 ]] && continue
      met=0 missed=()
      for set in "${sets[@]}"; do
        name=${set%%|*}
        limit=1
        [[ $name == big ]] && limit=1.05
        for run in first rerun; do
          r=$(cell_ratio "$cc|$link|$name|$client" "$cc|$link|$name|rsync" "$run")
          if [[ $r == - ]]; then
            missed+=("$name $run $(cell "$cc|$link|$name|$client" "$run")")
            continue
          fi
          if awk -v r="$r" -v l="$limit" 'BEGIN { exit !(r <= l) }'; then
            met=$((met + 1))
          else
            missed+=("$name $run $r")
          fi
        done
      done
      line="  $cc, $link, $client: $met met"
      if ((${#missed[@]} > 0)); then
        line+="; missed: ${missed[0]}"
        for miss in "${missed[@]:1}"; do line+=", $miss"; done
      fi
      echo "$line"
    done
  done
done
if ((failures > 0)); then
  echo "$failures run(s) failed their checks"
  exit 1
fi
echo "every stored copy matched its data set byte for byte, after every first upload and re-run"
