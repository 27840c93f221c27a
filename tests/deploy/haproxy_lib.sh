# HAProxy with the shipped configuration (deploy/haproxy.cfg) in front of receivers on loopback,
# for the deploy tests that source this file. They set `work` (a scratch folder), `pids` (the
# processes the test's clean-up ends) and a `fail` function first.

# start_haproxy PORT1 PORT2 PORT3: HAProxy on free loopback ports, its three servers the
# receivers on those ports, connecting from 127.0.0.3 (the address the receivers trust with
# --proxy-protocol); sets `frontend` and `stats`.
start_haproxy() {
  local config candidate attempt haproxy_pid
  config=$(dirname "${BASH_SOURCE[0]}")/../../deploy/haproxy.cfg
  frontend=""
  for attempt in $(seq 10); do
    candidate=$((20000 + RANDOM % 20000))
    stats=$((candidate + 1))
    sed -e "s/^    bind :9000$/    bind 127.0.0.1:$candidate/" \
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
