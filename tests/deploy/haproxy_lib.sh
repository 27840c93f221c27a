# Receivers behind HAProxy with the shipped configuration (deploy/haproxy.cfg) on loopback, for
# the deploy tests that source this file. They set `work` (a scratch folder), `receiver` (the
# kelt-recv binary), `pids` (the processes the test's clean-up ends) and a `fail` function first.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/port_of.sh"

# start_receiver N [PORT NAME]: receiver N on PORT, or on a free port it can start on again
# after a stop (see port_candidate), storing to $work/root and trusting the proxy's address
# (`receiver_proxy`, 127.0.0.3 unless set), with the options in the array `receiver_options`
# when there is one; its output in NAME.out (receiverN.out). Sets receiver_pid[N],
# receiver_port[N] and receiver_name[N].
declare -a receiver_pid receiver_port receiver_name
start_receiver() {
  local n=$1 port=${2:-} name=${3:-receiver$1} try
  for _ in $(seq 10); do
    try=${port:-$(port_candidate)}
    : >"$work/$name.out"  # there before the poll below reads it, however late the job starts
    "$receiver" --port "$try" --root "$work/root" --proxy-protocol "${receiver_proxy:-127.0.0.3}" \
      ${receiver_options[@]+"${receiver_options[@]}"} >"$work/$name.out" 2>"$work/$name.err" &
    receiver_pid[$n]=$!
    receiver_name[$n]=$name
    pids+=($!)
    if receiver_port[$n]=$(port_of "$work/$name.out"); then return; fi
    # A candidate some other program holds is tried again with another; a port given is not.
    [[ -z $port ]] && grep -q 'Address already in use' "$work/$name.err" || break
  done
  fail "receiver $n did not start: $(cat "$work/$name.err")"
}

# make_trees CLIENTS FILES SIZE: $work/trees/cN for each client, FILES files of SIZE bytes of
# their own, so that a file stored in the wrong place shows.
make_trees() {
  local c f
  for ((c = 0; c < $1; c++)); do
    mkdir -p "$work/trees/c$c"
    for ((f = 0; f < $2; f++)); do
      head -c "$3" /dev/urandom >"$work/trees/c$c/f$f.bin"
    done
  done
}

# start_haproxy PORT1 PORT2 PORT3: HAProxy on free loopback ports, its three servers the
# receivers on those ports, connecting from 127.0.0.3 (the address the receivers trust with
# --proxy-protocol); sets `frontend` and `stats`.
start_haproxy() {
  local config candidate attempt haproxy_pid
  config=$(dirname "${BASH_SOURCE[0]}")/../../deploy/haproxy.cfg
  frontend=""
  for attempt in $(seq 10); do
    candidate=$(port_candidate)
    stats=$((candidate + 1))
    sed -f "$(dirname "${BASH_SOURCE[0]}")/haproxy_unprivileged.sed" \
      -e "s/^    bind :9000$/    bind 127.0.0.1:$candidate/" \
      -e "s/^    bind 127.0.0.1:9100$/    bind 127.0.0.1:$stats/" \
      -e "s/^    source 10.0.0.2$/    source 127.0.0.3/" \
      -e "s/^    server receiver1 .*/    server receiver1 127.0.0.1:$1/" \
      -e "s/^    server receiver2 .*/    server receiver2 127.0.0.1:$2/" \
      -e "s/^    server receiver3 .*/    server receiver3 127.0.0.1:$3/" \
      "$config" >"$work/haproxy.cfg"
    grep -q "source 127.0.0.3" "$work/haproxy.cfg" ||
      fail "deploy/haproxy.cfg no longer has the lines this test moves"
    haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
    haproxy_pid=$!
    for _ in $(seq 40); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$stats") 2>/dev/null; then
        frontend=$candidate
        break
      fi
      kill -0 "$haproxy_pid" 2>/dev/null || break
      sleep 0.05
    done
    if [[ -n $frontend ]]; then
      pids+=("$haproxy_pid")
      return
    fi
    kill "$haproxy_pid" 2>/dev/null || true
    wait "$haproxy_pid" 2>/dev/null || true
  done
  fail "haproxy did not start: $(cat "$work/haproxy.log")"
}

# HAProxy's view of the receivers, from its stats page: name, state, connections now and in
# all, connection attempts retried and sent to another server.
backends() {
  exec 3<>"/dev/tcp/127.0.0.1/$stats"
  printf 'GET /;csv HTTP/1.0\r\n\r\n' >&3
  tr -d '\r' <&3 | awk -F, '$1 == "receivers" && $2 ~ /^receiver/ {
    printf "    %s %s now=%s total=%s retried=%s redispatched=%s\n", $2, $18, $5, $8, $16, $17 }'
  exec 3<&-
}

# wait_for_state SERVER STATE: until HAProxy sees the receiver so (UP, DOWN; not "UP 1/2", which
# is up with a failed check).
wait_for_state() {
  local server=$1 state=$2
  for _ in $(seq 100); do
    backends | grep -q "^    $server $state now=" && return
    sleep 0.1
  done
  fail "$server never became $state:"$'\n'"$(backends)"
}

# The pool: three receivers, HAProxy with the shipped configuration in front of them on free
# loopback ports, every receiver up in its view.
start_pool() {
  for n in 1 2 3; do start_receiver "$n"; done
  start_haproxy "${receiver_port[1]}" "${receiver_port[2]}" "${receiver_port[3]}"
  for n in 1 2 3; do wait_for_state "receiver$n" UP; done
  echo "haproxy on 127.0.0.1:$frontend, its receivers:"
  backends
}

# client_slot C PORT: kelt from $work/trees/cC to 127.0.0.1:PORT round after round, each round
# under a prefix of its own, until $work/stop appears; `files` files a tree, `slot_pause`
# seconds between rounds (none unless set). Each round's files are compared once kelt has exited
# 0 (a file is in place before the answer to its end), then removed, so that the disk holds a
# few rounds at a time. The last line says how many rounds ran, or what failed.
client_slot() {
  local c=$1 port=$2 round=0 f stored status
  while [[ ! -e $work/stop ]]; do
    round=$((round + 1))
    status=0
    "$kelt" 127.0.0.1 "$port" "$work/trees/c$c" '*.*' "c$c/r$round" >"$work/client$c.out" 2>&1 ||
      status=$?
    if ((status != 0)); then
      echo "round $round: kelt exited $status: $(cat "$work/client$c.out")"
      return
    fi
    stored=$work/root/c$c/r$round$work/trees/c$c
    for ((f = 0; f < files; f++)); do
      if ! cmp -s "$work/trees/c$c/f$f.bin" "$stored/f$f.bin"; then
        echo "round $round: f$f.bin not stored whole"
        return
      fi
    done
    rm -rf "$work/root/c$c/r$round"
    sleep "${slot_pause:-0}"
  done
  echo "rounds $round"
}

# slow_kelt K PORT: kelt uploading $work/slow to 127.0.0.1:PORT under the prefix slowK, each
# request sent 150 ms late (strace delays its sends), so that it holds its connection for a few
# seconds; its exit status goes to slowK.status, written whole once it has ended.
slow_kelt() {
  local k=$1 port=$2 status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0 strace -f -o /dev/null -e trace=sendto \
    -e inject=sendto:delay_enter=150000 \
    "$kelt" 127.0.0.1 "$port" "$work/slow" '*.*' "slow$k" >"$work/slow$k.out" 2>&1 || status=$?
  echo "$status" >"$work/slow$k.status.new" && mv "$work/slow$k.status.new" "$work/slow$k.status"
}

# slow_status K: the exit status of the slow kelt K, once its job has written it (slowK.status).
slow_status() {
  for _ in $(seq 1000); do
    [[ -e $work/slow$1.status ]] && break
    sleep 0.01
  done
  cat "$work/slow$1.status" 2>/dev/null || echo "none"
}

# start_client_slots PORT: a client_slot for each of the `clients` trees, to 127.0.0.1:PORT,
# each reporting to slotC.result; sets slot_pid[C].
declare -a slot_pid
start_client_slots() {
  local c
  for ((c = 0; c < clients; c++)); do
    client_slot "$c" "$1" >"$work/slot$c.result" &
    slot_pid[$c]=$!
    pids+=($!)
  done
}

# stop_client_slots: tells the slots to stop after their round and waits for them; sets `rounds`
# to the runs of kelt they made, every one of them good.
stop_client_slots() {
  local c result
  touch "$work/stop"
  rounds=0
  for ((c = 0; c < clients; c++)); do
    wait "${slot_pid[$c]}" || true
    result=$(tail -n 1 "$work/slot$c.result")
    [[ $result =~ ^rounds\ ([0-9]+)$ ]] || fail "client slot $c: $result"
    rounds=$((rounds + BASH_REMATCH[1]))
  done
}

# drain_receiver N LABEL: SIGTERM to receiver N, which must exit 0 having drained every
# connection; its drain line is printed after LABEL.
drain_receiver() {
  local n=$1 label=$2 old=${receiver_name[$1]} status draining
  kill -TERM "${receiver_pid[$n]}"
  if wait "${receiver_pid[$n]}"; then status=0; else status=$?; fi
  ((status == 0)) || fail "receiver $n exited $status: $(cat "$work/$old.err")"
  draining=$(grep '^draining: ' "$work/$old.out") || fail "receiver $n printed no drain line"
  echo "$label: $draining; $(tail -n 1 "$work/$old.out")"
  grep -qx 'drained: every connection finished' "$work/$old.out" ||
    fail "receiver $n did not drain: $(tail -n 3 "$work/$old.out")"
}

# slow_kelt_stored K: slow kelt K exited 0 with every file of $work/slow stored whole.
slow_kelt_stored() {
  local k=$1 file
  [[ $(slow_status "$k") == 0 ]] || fail "slow kelt $k failed: $(cat "$work/slow$k.out")"
  for file in "$work"/slow/*; do
    cmp -s "$file" "$work/root/slow$k$file" || fail "slow kelt $k's ${file##*/} is not stored whole"
  done
}

# nothing_lost: no receiver gave up or refused a file or a connection, and no temporary file is
# left in the tree.
nothing_lost() {
  local leftovers
  if grep -h '^\(discarded\|refused\) ' "$work"/receiver*.out; then fail "files were lost"; fi
  if grep -h 'refused\|closed:' "$work"/receiver*.err; then fail "connections were refused"; fi
  leftovers=$(find "$work/root" -path "$work/root/.kelt-recv" -prune -o -name '*.tmp' -print)
  [[ -z $leftovers ]] || fail "temporary files in the tree: $leftovers"
}
