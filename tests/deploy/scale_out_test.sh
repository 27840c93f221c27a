#!/usr/bin/env bash
# Scale-out on loopback: three kelt-recv behind HAProxy (deploy/haproxy.cfg, moved to loopback
# ports), storing to one root, 30 kelt clients at once, one receiver killed with SIGKILL mid-run.
# Every client either exits 0 with all its files stored byte for byte or exits 1; a second run of
# the failed ones completes; once the killed receiver is started again, nothing it left half
# written remains. The receivers see the clients (127.0.0.1) through the proxy (127.0.0.3).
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
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "scale_out_test: $*" >&2; exit 1; }

source "$here/haproxy_lib.sh"
for n in 1 2 3; do start_receiver "$n"; done

# HAProxy with the shipped configuration, on free loopback ports.
start_haproxy "${receiver_port[1]}" "${receiver_port[2]}" "${receiver_port[3]}"
for n in 1 2 3; do wait_for_state "receiver$n" UP; done
echo "haproxy on 127.0.0.1:$frontend, its receivers:"
backends

make_trees "$clients" "$files" "$size"

run_client() {
  local c=$1 round=$2
  "$kelt" 127.0.0.1 "$frontend" "$work/trees/c$c" '*.*' "c$c" >"$work/client$c.$round.out" 2>&1
}
for ((c = 0; c < clients; c++)); do
  run_client "$c" 1 &
  client_pid[$c]=$!
done
# Killed once it has stored a few files, with the clients it serves in the middle of theirs.
for _ in $(seq 1000); do
  (($(grep -c '^stored ' "$work/receiver2.out" || true) >= 5)) && break
  sleep 0.005
done
echo "mid-run, before receiver 2 is killed:"
backends
kill -KILL "${receiver_pid[2]}"
wait "${receiver_pid[2]}" 2>/dev/null || true

failed=()
for ((c = 0; c < clients; c++)); do
  if wait "${client_pid[$c]}"; then status=0; else status=$?; fi
  case $status in
    0) ;;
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
