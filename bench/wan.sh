#!/usr/bin/env bash
# kelt over an emulated long link: two network namespaces of the script's own, joined through a
# VDE hub and a wirefilter that delays every packet, at several round trips. Measures kelt
# without a window and with one (KELT_WINDOW) uploading to kelt-recv, which stores every file,
# against rsync to its daemon, on one large file and on many small ones. Every copy is compared
# byte for byte with its source. See README.md.
#
#   bench/wan.sh [--rounds N] [--rtts LIST] [--windows LIST] [--sets LIST] [--congestion NAME]
#                [--build DIR] [--log FILE]
#
# Needs root (namespaces, tap devices), ip, ping, vde_switch, wirefilter and rsync
# (bash scripts/install-packages.sh --all). Everything it makes it removes: the namespaces with
# their links, every process it started, its temporary directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

rounds=5
rtts="1 10 50"
windows="1 16"
only=""
congestion=""
build=""
log=""

usage() {
  cat <<EOF
usage: bench/wan.sh [options]
  --rounds N      measured rounds per round trip, at least 3 (default 5)
  --rtts LIST     comma-separated round trips to emulate, in ms (default 1,10,50)
  --windows LIST  comma-separated KELT_WINDOW values for kelt (default 1,16; 1 runs unset)
  --sets LIST     comma-separated subset of big,small (default both)
  --congestion NAME
                  TCP congestion control in both namespaces (default: the system's); one of
                  net.ipv4.tcp_allowed_congestion_control
  --build DIR     use the release binaries already built there (kelt, receiver/kelt-recv,
                  bench/bench_launch)
  --log FILE      also write every measured run there: rtt set client round seconds
EOF
}

while (($# > 0)); do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --rtts) rtts=${2//,/ }; shift ;;
    --windows) windows=${2//,/ }; shift ;;
    --sets) only=",$2,"; shift ;;
    --congestion) congestion=$2; shift ;;
    --build) build=$2; shift ;;
    --log) log=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
((rounds >= 3)) || { echo "wan.sh: --rounds must be at least 3" >&2; exit 2; }
((EUID == 0)) || { echo "wan.sh: needs root for its network namespaces" >&2; exit 1; }
for tool in ip ping vde_switch wirefilter rsync; do
  command -v "$tool" >/dev/null || {
    echo "wan.sh: $tool is missing (bash scripts/install-packages.sh --all)" >&2
    exit 1
  }
done

# ---- Binaries -----------------------------------------------------------------------------

if [[ -z $build ]]; then
  build=$root/build/bench
  echo "building release binaries in $build ..."
  mkdir -p "$build"
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j 4 --target kelt kelt-recv bench_tools; } \
    >"$build/wan-build.log" 2>&1 || { tail -50 "$build/wan-build.log"; exit 1; }
fi
kelt=$build/kelt
receiver=$build/receiver/kelt-recv
launch=$build/bench/bench_launch
for program in "$kelt" "$receiver" "$launch"; do
  [[ -x $program ]] || { echo "wan.sh: no $program" >&2; exit 1; }
done
source "$here/lib.sh"

# ---- The link -----------------------------------------------------------------------------
# client namespace: c0 10.231.0.1 ─ veth ─┐
#                                         wire namespace: bridge b1 + tap a ─ vde_switch (hub)
#                                                         ─ wirefilter (delay) ─ tap b + bridge b2
# server namespace: s0 10.231.0.2 ─ veth ─┘
# The addresses exist only inside these namespaces, which have no route anywhere else.

tag=kwan$$
client_ns=$tag-c
server_ns=$tag-s
wire_ns=$tag-w
client_ip=10.231.0.1
server_ip=10.231.0.2
work=$(mktemp -d /tmp/kelt-wan.XXXXXX)
pids=()        # started here: kelt-recv, the rsync daemon
daemons=()     # pid files of vde_switch and wirefilter, which detach
namespaces=()

stop_pid() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
}
cleanup() {
  set +e
  for pid in "${pids[@]}"; do stop_pid "$pid"; wait "$pid" 2>/dev/null; done
  for file in "${daemons[@]}"; do [[ -s $file ]] && stop_pid "$(cat "$file")"; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_wire() { ip netns exec "$wire_ns" "$@"; }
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
# Both ends pace or not as the congestion control says; every client runs under the same one.
if [[ -n $congestion ]]; then
  for ns in "$client_ns" "$server_ns"; do
    ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_congestion_control="$congestion"
  done
fi
congestion=$(ip netns exec "$client_ns" sysctl -n net.ipv4.tcp_congestion_control)
in_wire ip tuntap add tapa mode tap
in_wire ip tuntap add tapb mode tap
ip -n "$wire_ns" link add b1 type bridge
ip -n "$wire_ns" link add b2 type bridge
for pair in c1:b1 tapa:b1 s1:b2 tapb:b2; do ip -n "$wire_ns" link set "${pair%:*}" master "${pair#*:}"; done
for device in c1 s1 tapa tapb b1 b2; do ip -n "$wire_ns" link set "$device" up; done

daemons+=("$work/switch.pid")
in_wire vde_switch --daemon --hub --tap tapa --sock "$work/switch" --pidfile "$work/switch.pid" \
  </dev/null >"$work/switch.log" 2>&1

# set_round_trip MS: a wirefilter that delays each direction by half of MS (all of it one way
# when MS is odd: it counts whole milliseconds), and the round trip ping measures then.
set_round_trip() {
  local ms=$1 delay
  [[ -s $work/filter.pid ]] && stop_pid "$(cat "$work/filter.pid")"
  rm -f "$work/filter.pid"
  if ((ms % 2 == 0)); then delay=$((ms / 2)); else delay=LR$ms; fi
  daemons+=("$work/filter.pid")
  in_wire wirefilter --daemon --pidfile "$work/filter.pid" -v "$work/switch:tap://tapb" \
    -d "$delay" </dev/null >"$work/filter.log" 2>&1
  for _ in $(seq 100); do
    ip netns exec "$client_ns" ping -c 1 -W 1 -q "$server_ip" >/dev/null 2>&1 && break
    sleep 0.1
  done
  measured=$(ip netns exec "$client_ns" ping -c 20 -i 0.05 -q "$server_ip" |
    awk -F/ '/^rtt/ {print $5}')
  [[ -n $measured ]] || { echo "wan.sh: no round trip through the link" >&2; exit 1; }
}

# ---- Servers ------------------------------------------------------------------------------

set_round_trip "${rtts%% *}"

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
  if ip netns exec "$client_ns" timeout 2 bash -c "exec 3<>/dev/tcp/$server_ip/$rsync_port" \
    2>/dev/null; then
    rsync_up=1
    break
  fi
  sleep 0.05
done
((rsync_up)) || { echo "wan.sh: the rsync daemon did not start" >&2; exit 1; }

# ---- Data sets ----------------------------------------------------------------------------

sets=("big|one file of 64 MiB|1|$((64 << 20))" "small|200 files of 64 KiB|200|$((64 << 10))")
if [[ -n $only ]]; then
  chosen=()
  for set in "${sets[@]}"; do [[ $only == *",${set%%|*},"* ]] && chosen+=("$set"); done
  sets=("${chosen[@]}")
fi
echo "making data sets in $work/data ..."
for set in "${sets[@]}"; do
  IFS='|' read -r name _ files size <<<"$set"
  mkdir -p "$work/data/$name"
  for ((i = 0; i < files; i++)); do
    head -c "$size" /dev/urandom >"$work/data/$name/$(printf 'f%03d.bin' "$i")"
  done
done
sync -f "$work"

clients=()
for w in $windows; do clients+=("kelt-w$w"); done
clients+=(rsync)

# ---- Runs ---------------------------------------------------------------------------------

[[ -z $log ]] || : >"$log"
declare -A wan_times round_trip

# run_once RTT SET CLIENT ROUND: one run from the client namespace, its copy compared with the
# data set byte for byte and removed.
run_once() {
  local rtt=$1 set=$2 client=$3 round=$4
  local run_tag="r$rtt-$round-$client-$set" command destination seconds peak status problem=""
  case $client in
    kelt-w*)
      local window=${client#kelt-w} environment=()
      # A window of 1 is kelt as it always was: the setting unset.
      ((window == 1)) || environment=("KELT_WINDOW=$window")
      command=(env "${environment[@]}" "$kelt" "$server_ip" "$receiver_port" "$work/data/$set"
        '*.*' "$run_tag")
      destination=$work/store/$run_tag/${work#/}/data/$set ;;
    rsync)
      command=(rsync -a --whole-file "$work/data/$set/"
        "rsync://$server_ip:$rsync_port/dest/$run_tag/")
      destination=$work/rsync/$run_tag ;;
  esac
  # In the background, so that a signal to the script ends the run at once: timeout passes it on
  # to the client, and the clean-up stops timeout.
  timeout --kill-after=5 900 ip netns exec "$client_ns" "$launch" "$work/result" "${command[@]}" \
    >"$work/output" 2>&1 &
  local runner=$!
  pids+=("$runner")
  wait "$runner" || true
  unset 'pids[-1]'
  read -r seconds peak status <"$work/result" || status="no result"
  : >"$work/result"
  if [[ $status != 0 ]]; then
    problem="exit status $status: $(head -c 300 "$work/output")"
  elif [[ -s $work/output ]]; then
    problem="printed: $(head -c 300 "$work/output")"
  elif ! diff -r -q "$work/data/$set" "$destination" >"$work/diff" 2>&1; then
    problem="the copy differs: $(head -c 300 "$work/diff")"
  fi
  rm -rf "$work/store/$run_tag" "$work/rsync/$run_tag"
  if [[ -n $problem ]]; then
    echo "CHECK FAILED: $rtt ms, $set, $client, round $round: $problem"
    failures=$((failures + 1))
  elif ((round > 0)); then
    wan_times[$rtt,$set,$client]+="$seconds "
    [[ -z $log ]] || echo "$rtt $set $client $round $seconds" >>"$log"
  fi
}

for rtt in $rtts; do
  set_round_trip "$rtt"
  round_trip[$rtt]=$measured
  echo "round trip $rtt ms: $measured ms measured, TCP congestion control $congestion;" \
    "$rounds rounds after one warm-up round"
  for ((round = 0; round <= rounds; round++)); do
    for set in "${sets[@]}"; do
      for client in "${clients[@]}"; do run_once "$rtt" "${set%%|*}" "$client" "$round"; done
    done
  done
done

# ---- Table --------------------------------------------------------------------------------

echo
printf '%-8s %-9s %-22s %-9s %9s %7s %9s %9s %8s\n' "rtt ms" measured "data set" client \
  "median s" spread "MB/s" "files/s" "/rsync"
for rtt in $rtts; do
  for set in "${sets[@]}"; do
    IFS='|' read -r name label files size <<<"$set"
    rs=$(median <<<"${wan_times[$rtt,$name,rsync]:-}")
    for client in "${clients[@]}"; do
      t=$(median <<<"${wan_times[$rtt,$name,$client]:-}")
      [[ -n $t ]] || { printf '%-8s %-9s %-22s %-9s %9s\n' "$rtt" "${round_trip[$rtt]}" "$label" "$client" failed; continue; }
      printf '%-8s %-9s %-22s %-9s %9.3f %6s%% %9.1f %9.1f %8s\n' "$rtt" "${round_trip[$rtt]}" \
        "$label" "$client" "$t" "$(spread <<<"${wan_times[$rtt,$name,$client]}")" \
        "$(awk -v b="$((files * size))" -v t="$t" 'BEGIN { print b / 1e6 / t }')" \
        "$(awk -v f="$files" -v t="$t" 'BEGIN { print f / t }')" "$(ratio "$t" "$rs")"
    done
  done
done
echo
echo "measured: the mean ping round trip through the link before the runs, in ms; spread is"
echo "(slowest - fastest) / median; /rsync compares medians. kelt-wN: kelt with KELT_WINDOW=N"
echo "(kelt-w1 with it unset) to kelt-recv storing every file; rsync: rsync -a --whole-file to"
echo "an rsync daemon. Load average: $(cut -d' ' -f1 /proc/loadavg)."

# Goals at 10 ms with a window of 16: the big file within 1.5 times rsync's time; the small
# files within one round trip per file, the bound of a conversation that must hear each INFO's
# reply before the data, plus rsync's own time.
if [[ " $rtts " == *" 10 "* && " $windows " == *" 16 "* ]]; then
  echo "goals at 10 ms, window 16 (reported, not enforced):"
  for set in "${sets[@]}"; do
    IFS='|' read -r name label files _ <<<"$set"
    t=$(median <<<"${wan_times[10,$name,kelt-w16]:-}")
    rs=$(median <<<"${wan_times[10,$name,rsync]:-}")
    [[ -n $t && -n $rs ]] || continue
    if [[ $name == big ]]; then
      limit=$(awk -v r="$rs" 'BEGIN { printf "%.3f", 1.5 * r }')
    else
      limit=$(awk -v r="$rs" -v f="$files" -v rtt="${round_trip[10]}" \
        'BEGIN { printf "%.3f", r + f * rtt / 1000 }')
    fi
    verdict=$(awk -v t="$t" -v l="$limit" 'BEGIN { print (t <= l) ? "met" : "missed" }')
    echo "  $label: $t s against at most $limit s: $verdict"
  done
fi
if ((failures > 0)); then
  echo "$failures run(s) failed their checks"
  exit 1
fi
echo "every copy matched its data set byte for byte"
