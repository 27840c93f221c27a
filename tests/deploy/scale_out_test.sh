#!/usr/bin/env bash
# Scale-out on loopback: three kelt-recv behind HAProxy (deploy/haproxy.cfg, moved to loopback
# ports), storing to one root, 30 kelt clients at once, one receiver killed with SIGKILL while
# clients are in the middle of their trees. Every client either exits 0 with all its files stored
# byte for byte or exits 1; a second run of the failed ones completes; once the killed receiver is
# started again, nothing it left half written remains; and a poll of the stored tree all along
# never sees a file under its final name with other bytes than its source's. The receivers see
# the clients (127.0.0.1) through the proxy (127.0.0.3).
#   scale_out_test.sh KELT KELT_RECV
set -euo pipefail
kelt=$1
receiver=$2
here=$(cd "$(dirname "$0")" && pwd)
clients=30
files=24
size=$((256 << 10))

work=$(mktemp -d /tmp/kelt-scale.XXXXXX)
pids=()
cleanup() {
  # A receiver the test left stopped takes SIGTERM only once it goes on again.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "scale_out_test: $*" >&2; exit 1; }

source "$here/haproxy_lib.sh"
start_pool

make_trees "$clients" "$files" "$size"

# The stored tree, looked at over and over from the clients' start to the last check: a file under
# its final name must hold its source's bytes at every look, never a part of them, nor another's.
for ((c = 0; c < clients; c++)); do
  (cd "$work/trees/c$c" && sha1sum f*.bin) |
    awk -v dir="$work/root/c$c$work/trees/c$c/" '{ print $1, dir $2 }'
done >"$work/sources.sha1"
poll_tree() {
  local rounds=0 looks=0
  until [[ -e $work/poll.stop ]]; do
    # A file renamed over while it is read is read whole, as it was; one not there yet is not seen.
    find "$work/root" -path "$work/root/.kelt-recv" -prune -o -type f -print0 |
      xargs -0 -r sha1sum >"$work/poll.now" 2>/dev/null || true
    awk 'NR == FNR { source[$2] = $1; next }
      !($2 in source) || source[$2] != $1 { print "    " $2 }' "$work/sources.sha1" "$work/poll.now" \
      >>"$work/poll.bad"
    looks=$((looks + $(wc -l <"$work/poll.now")))
    rounds=$((rounds + 1))
    echo "$rounds $looks" >"$work/poll.count.new"
    mv "$work/poll.count.new" "$work/poll.count"
  done
}
: >"$work/poll.bad"
echo "0 0" >"$work/poll.count"
poll_tree &
poll_pid=$!
pids+=("$poll_pid")

run_client() {
  local c=$1 round=$2
  "$kelt" 127.0.0.1 "$frontend" "$work/trees/c$c" '*.*' "c$c" >"$work/client$c.$round.out" 2>&1
}
# Every client starts at the same moment (each waits for the go file), so that HAProxy spreads
# them over all three by their counts of connections. The receivers answer all along: a client
# waits 5 s for each reply, however long the others take to start.
for ((c = 0; c < clients; c++)); do
  (
    until [[ -e $work/go ]]; do sleep 0.01; done
    run_client "$c" 1
  ) &
  client_pid[$c]=$!
done
touch "$work/go"
# Receiver 2 is stopped once it has stored a few files, and killed while stopped. A client
# with some but not all of its files stored there is then in the middle of its tree for certain:
# a receiver prints a file's line before its answer, and this one answers nothing more.
for _ in $(seq 2000); do
  (($(grep -c '^stored ' "$work/receiver2.out" || true) >= 5)) && break
  sleep 0.005
done
kill -STOP "${receiver_pid[2]}"
mapfile -t in_the_middle < <(sed -n 's|^stored c\([0-9]*\)/.*|\1|p' "$work/receiver2.out" |
  sort -n | uniq -c | awk -v all="$files" '$1 < all { print $2 }')
((${#in_the_middle[@]} > 0)) ||
  fail "receiver 2 was stopped with no client in the middle of its tree: $(grep -c '^stored ' "$work/receiver2.out") files stored"
echo "receiver 2 stopped, clients ${in_the_middle[*]} in the middle of their trees there; killed now:"
backends
polls_at_kill=$(cut -d' ' -f1 "$work/poll.count")
kill -KILL "${receiver_pid[2]}"
wait "${receiver_pid[2]}" 2>/dev/null || true

failed=()
for ((c = 0; c < clients; c++)); do
  if wait "${client_pid[$c]}"; then status=0; else status=$?; fi
  case $status in
    0) [[ " ${in_the_middle[*]} " != *" $c "* ]] ||
      fail "client $c was in the middle of its tree on the killed receiver, yet exited 0" ;;
    1) failed+=("$c") ;;
    *) fail "client $c exited with $status: $(cat "$work/client$c.1.out")" ;;
  esac
done
echo "first run: $((clients - ${#failed[@]})) clients exited 0, ${#failed[@]} exited 1"
((${#failed[@]} > 0)) || fail "the kill came after every client was done: no client saw it"
wait_for_state receiver2 DOWN
echo "after the kill:"
backends

# The killed receiver's files in progress are still there, until a receiver starts on the root.
killed_folder=$(ls "$work/root/.kelt-recv" | grep -E -- "-${receiver_pid[2]}-[0-9a-f]{16}$" || true)
[[ -n $killed_folder ]] || fail "the killed receiver left no folder of files in progress"
echo "the killed receiver left $(ls "$work/root/.kelt-recv/$killed_folder" | wc -l) files in progress in .kelt-recv/$killed_folder"
start_receiver 2 "${receiver_port[2]}" receiver2-again
grep '^removed ' "$work/receiver2-again.out" || fail "the restarted receiver removed nothing"
[[ ! -e $work/root/.kelt-recv/$killed_folder ]] || fail "the killed receiver's folder is still there"
wait_for_state receiver2 UP
echo "after the restart:"
backends

for c in "${failed[@]}"; do
  run_client "$c" 2 || fail "client $c failed again: $(cat "$work/client$c.2.out")"
done
echo "second run of the ${#failed[@]} failed clients: every one exited 0"

# One more look at the finished tree, then the poll stops.
read -r rounds _ <"$work/poll.count"
for _ in $(seq 600); do
  read -r now _ <"$work/poll.count"
  ((now > rounds)) && break
  sleep 0.05
done
((now > rounds)) || fail "the poll of the stored tree stopped looking"
touch "$work/poll.stop"
wait "$poll_pid" 2>/dev/null || true
read -r rounds looks <"$work/poll.count"
[[ ! -s $work/poll.bad ]] || fail "files seen under their final names with other bytes than their sources':
$(sort -u "$work/poll.bad" | head -20)"
echo "the stored tree polled $rounds times ($polls_at_kill before the kill), $looks files seen under their final names: each time with its source's bytes"

# Every client's every file, byte for byte, under its own prefix.
for ((c = 0; c < clients; c++)); do
  for ((f = 0; f < files; f++)); do
    cmp -s "$work/trees/c$c/f$f.bin" "$work/root/c$c$work/trees/c$c/f$f.bin" ||
      fail "client $c: f$f.bin not stored whole"
  done
done
echo "all $((clients * files)) files stored byte for byte"

leftovers=$(find "$work/root" -path "$work/root/.kelt-recv" -prune -o -name '*.tmp' -print)
[[ -z $leftovers ]] || fail "temporary files in the tree: $leftovers"

# The receivers name the real client and the proxy it came through.
lines=$(cat "$work"/receiver*.out |
  grep -c '^\(stored\|skipped\) .* from 127\.0\.0\.1:[0-9]* via 127\.0\.0\.3:[0-9]*$' || true)
((lines >= clients * files)) || fail "only $lines lines of stored or skipped files name the client through the proxy"
echo "the receivers' lines name each client and the proxy, such as:"
awk '/^stored / { print "    " $0; if (++shown == 3) exit }' "$work"/receiver*.out
