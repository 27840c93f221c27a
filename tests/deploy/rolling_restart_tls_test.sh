#!/usr/bin/env bash
# A rolling restart through the secure path, with the shipped files as an administrator uses
# them: stunnel on the client machine (deploy/stunnel-kelt.conf, the machine's certificate),
# HAProxy with deploy/haproxy-tls.cfg as shipped (its two server lines, moved to free loopback
# ports) and two kelt-recv on one root. Client slots run kelt through stunnel round after round
# while each receiver in turn, twice, is given SIGTERM, drained and started again; at every
# SIGTERM a slow kelt of its own, through the same path, is in the middle of its upload on the
# receiver told to stop. Every kelt exits 0, every file of every round is stored byte for byte,
# and every receiver drains without ending a connection.
#   rolling_restart_tls_test.sh KELT KELT_RECV
set -euo pipefail
kelt=$1
receiver=$2
here=$(cd "$(dirname "$0")" && pwd)
clients=10
files=4
size=$((512 << 10))

work=$(mktemp -d /tmp/kelt-rolling-tls.XXXXXX)
tls_work=$work
pids=()
cleanup() {
  touch "$work/stop"
  end_children "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "rolling_restart_tls_test: $*" >&2; exit 1; }

source "$here/haproxy_lib.sh"
source "$here/../../scripts/children.sh"
source "$here/tls_lib.sh"
tls_make_ca "$work/pki"
tls_issue "$work/pki" shop-01 client
receiver_proxy=127.0.0.2  # the source address of deploy/haproxy-tls.cfg
for n in 1 2; do start_receiver "$n"; done
tls_start_haproxy "$work/pki" "${receiver_port[1]}" "${receiver_port[2]}"
stats=$((haproxy_port + 1))
for n in 1 2; do wait_for_state "receiver$n" UP; done
tls_start_stunnel tunnel "$work/pki" "$work/pki/shop-01" "$haproxy_port"
echo "stunnel on 127.0.0.1:$tunnel_port, haproxy on 127.0.0.1:$haproxy_port, its receivers:"
backends

make_trees "$clients" "$files" "$size"

start_client_slots "$tunnel_port"

# Slow kelts (see slow_kelt) through stunnel, each holding its connection for a few seconds.
mkdir -p "$work/slow"
for f in 1 2 3 4 5 6; do head -c 10000 /dev/urandom >"$work/slow/s$f.bin"; done
# on_receiver N: a slow kelt in the middle of its upload on receiver N. HAProxy picks the
# receiver, so slow kelts are started until one has stored its first file there; those that
# land on the other receiver finish there. Sets `slow` to its number.
slows=0
on_receiver() {
  local n=$1 out=$work/${receiver_name[$1]}.out attempt
  for attempt in $(seq 20); do
    slows=$((slows + 1))
    slow_kelt "$slows" "$tunnel_port" &
    pids+=($!)
    for _ in $(seq 500); do
      grep -q "^stored slow$slows/" "$work"/receiver*.out && break
      [[ -e $work/slow$slows.status ]] && break
      sleep 0.01
    done
    if grep -q "^stored slow$slows/" "$out"; then
      slow=$slows
      return
    fi
  done
  fail "no slow kelt reached receiver $n in 20 tries"
}

restarts=0
for round in 1 2; do
  for n in 1 2; do
    on_receiver "$n"
    drain_receiver "$n" "receiver $n, restart $round"
    slow_kelt_stored "$slow"
    start_receiver "$n" "${receiver_port[$n]}" "receiver$n-again$round"
    wait_for_state "receiver$n" UP
    restarts=$((restarts + 1))
  done
done
echo "haproxy after $restarts restarts:"
backends

stop_client_slots
# Every slow kelt, on whichever receiver it landed, ended and stored its files whole.
for ((k = 1; k <= slows; k++)); do slow_kelt_stored "$k"; done
echo "$rounds runs of kelt through TLS by $clients client slots and $slows slow ones: every one exited 0, its files stored byte for byte"

nothing_lost
if grep 'TLS refused' "$work/haproxy.log"; then fail "HAProxy refused the machine"; fi
echo "no file discarded or refused, no TLS refused"
