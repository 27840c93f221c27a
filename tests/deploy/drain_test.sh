#!/usr/bin/env bash
# The drain time-out with real clients: kelt-recv --drain-timeout 3 is given SIGTERM while five
# kelt upload to it, each sending its requests late (strace delays every send). Four have a
# second of work left and finish: they exit 0 with every file stored byte for byte. One trickles
# on for many seconds more and is ended in the drain's last second, so that it is over at the
# time-out: it exits 1. The receiver says that it
# drains five connections and ended one, leaves no file half written, and exits 0.
#   drain_test.sh KELT KELT_RECV
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/port_of.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/children.sh"
kelt=$1
receiver=$2
work=$(mktemp -d /tmp/kelt-drain.XXXXXX)
pids=()
declare -A kelt_pid
cleanup() {
  end_children -KILL "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "drain_test: $*" >&2; exit 1; }

: >"$work/receiver.out"
"$receiver" --port 0 --root "$work/root" --drain-timeout 3 >"$work/receiver.out" \
  2>"$work/receiver.err" &
receiver_pid=$!
pids+=($!)
port=$(port_of "$work/receiver.out") || fail "the receiver did not start: $(cat "$work/receiver.err")"

# late_kelt NAME FILES DELAY_MS: kelt uploading NAME's tree of FILES files, each of its requests
# sent DELAY_MS late (four requests a file); its status goes to NAME.status.
late_kelt() {
  local name=$1 count=$2 delay=$3 f
  mkdir -p "$work/trees/$name"
  for ((f = 0; f < count; f++)); do head -c 20000 /dev/urandom >"$work/trees/$name/f$f.bin"; done
  (
    status=0
    ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -o /dev/null -e trace=sendto \
      -e inject=sendto:delay_enter=$((delay * 1000)) \
      "$kelt" 127.0.0.1 "$port" "$work/trees/$name" '*.*' "$name" >"$work/$name.out" 2>&1 ||
      status=$?
    echo "$status" >"$work/$name.status"
  ) &
  pids+=($!)
  kelt_pid[$name]=$!
}
# wait_for_first NAME: until NAME has stored its first file.
wait_for_first() {
  for _ in $(seq 500); do
    grep -q "^stored $1/" "$work/receiver.out" && return
    sleep 0.01
  done
  fail "$1 stored nothing"
}
# 20 files at 300 ms a request: 24 s in all; then 6 files at 50 ms: 1.2 s.
late_kelt trickling 20 300
wait_for_first trickling
for q in 1 2 3 4; do late_kelt "quick$q" 6 50; done
for q in 1 2 3 4; do wait_for_first "quick$q"; done
# Every one has stored its first file and has most of its work ahead.

signalled=$(date +%s%N)
kill -TERM "$receiver_pid"
if wait "$receiver_pid"; then status=0; else status=$?; fi
took=$((($(date +%s%N) - signalled) / 1000000))
((status == 0)) || fail "the receiver exited $status: $(cat "$work/receiver.err")"
grep -x 'draining: 5 connections open, ended in 3 s at the latest' "$work/receiver.out" ||
  fail "no drain line for 5 connections: $(grep '^draining' "$work/receiver.out" || true)"
grep -x 'stopped at the drain time-out: 1 connection ended' "$work/receiver.out" ||
  fail "not one connection ended: $(tail -n 2 "$work/receiver.out")"
((took >= 2000)) || fail "the receiver exited $took ms after SIGTERM, before the drain's last second"
echo "the receiver exited 0, $took ms after its SIGTERM"

# Each kelt ends once its connection has; its status is written down when it has.
for name in trickling quick1 quick2 quick3 quick4; do wait "${kelt_pid[$name]}"; done
for q in 1 2 3 4; do
  [[ $(cat "$work/quick$q.status" 2>/dev/null) == 0 ]] ||
    fail "quick$q did not finish: $(cat "$work/quick$q.out")"
  for f in 0 1 2 3 4 5; do
    cmp -s "$work/trees/quick$q/f$f.bin" "$work/root/quick$q$work/trees/quick$q/f$f.bin" ||
      fail "quick$q: f$f.bin not stored whole"
  done
done
echo "the four that had a second left finished during the drain: exit 0, every file stored"
[[ $(cat "$work/trickling.status" 2>/dev/null) == 1 ]] ||
  fail "the trickling kelt did not exit 1: $(cat "$work/trickling.status" "$work/trickling.out")"
said=$(grep -m 1 . "$work/trickling.out" || true)
echo "the trickling kelt was ended at the drain time-out and exited 1${said:+, saying: $said}"
stored=0
for file in "$work/root/trickling$work/trees/trickling"/*; do
  cmp -s "$file" "$work/trees/trickling/$(basename "$file")" || fail "a torn file: $file"
  stored=$((stored + 1))
done
((stored < 20)) || fail "the trickling kelt stored every file"
# The record of clients stays; nothing else of the receiver's own does.
leftovers=$(find "$work/root" -name '*.tmp' -o -path "$work/root/.kelt-recv/*" \
  ! -path "$work/root/.kelt-recv/clients.db" -print)
[[ -z $leftovers ]] || fail "left behind: $leftovers"
echo "of its 20 files, $stored are in place whole, the rest absent; nothing half written is left"
