#!/usr/bin/env bash
# A rolling restart behind HAProxy on loopback, with the shipped configuration: three kelt-recv
# storing to one root, 30 client slots each running kelt round after round (a new connection
# every time), and each receiver in turn given SIGTERM, drained, exited and started again on its
# port while the uploads go on; each has a slow kelt of its own in the middle of its upload when
# told to stop. Every kelt exits 0 and every file of every round is stored byte for byte; every
# receiver drains and ends no connection. HAProxy's view of the receivers is printed before,
# during and after each restart.
#   rolling_restart_test.sh KELT KELT_RECV
set -euo pipefail
kelt=$1
receiver=$2
here=$(cd "$(dirname "$0")" && pwd)
clients=30
files=8
size=$((64 << 10))
slot_pause=0.2

work=$(mktemp -d /tmp/kelt-rolling.XXXXXX)
pids=()
cleanup() {
  touch "$work/stop"
  end_children "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "rolling_restart_test: $*" >&2; exit 1; }

source "$here/haproxy_lib.sh"
source "$here/../../scripts/children.sh"
start_pool

make_trees "$clients" "$files" "$size"

start_client_slots "$frontend"

# A slow kelt (see slow_kelt) straight to receiver N, so that the receiver certainly has a
# connection in the middle of its uploads when it is told to stop: its first file is stored, two
# are still to come.
mkdir -p "$work/slow"
for f in 1 2 3; do head -c 10000 /dev/urandom >"$work/slow/s$f.bin"; done

for n in 1 2 3; do
  old=${receiver_name[$n]}
  slow_kelt "$n" "${receiver_port[$n]}" &
  pids+=($!)
  for _ in $(seq 1000); do
    grep -q "^stored slow$n/" "$work/$old.out" && break
    sleep 0.01
  done
  grep -q "^stored slow$n/" "$work/$old.out" || fail "the slow kelt stored nothing on receiver $n"
  echo "receiver $n before its SIGTERM ($(grep -c '^stored ' "$work/$old.out") files stored):"
  backends
  drain_receiver "$n" "receiver $n"
  slow_kelt_stored "$n"
  echo "receiver $n has exited, its uploads done; haproxy sees:"
  backends
  start_receiver "$n" "${receiver_port[$n]}" "receiver$n-again"
  wait_for_state "receiver$n" UP
  echo "receiver $n started again; haproxy sees:"
  backends
done

stop_client_slots
echo "$rounds runs of kelt by $clients client slots: every one exited 0, with its $files files stored byte for byte"

nothing_lost
echo "no file discarded or refused; haproxy at the end:"
backends
