# A Prometheus server of the test's own on loopback, and its HTTP API, for the deploy tests that
# source this file. They set `work` (a scratch folder), `pids` (the processes the test's clean-up
# ends) and a `fail` function first, and have port_of.sh sourced.

# start_prometheus DIR: Prometheus with DIR/prometheus.yml (and the rules files beside it), its
# data in $work/tsdb and its log in $work/prometheus.log; sets `prom`, its URL. The port is a free
# one below the range the system picks ports from, and the server that answers there must be this
# one (its storage path), not another test's.
start_prometheus() {
  local dir=$1 candidate prometheus_pid path
  prom=""
  for _ in $(seq 10); do
    candidate=$(port_candidate)
    prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
      --web.listen-address="127.0.0.1:$candidate" >"$work/prometheus.log" 2>&1 &
    prometheus_pid=$!
    for _ in $(seq 200); do
      if curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$candidate/-/ready"; then
        path=$(curl -sf --max-time 2 "http://127.0.0.1:$candidate/api/v1/status/flags" |
          jq -r '.data["storage.tsdb.path"]' || true)
        [[ $path == "$work/tsdb" ]] && prom=http://127.0.0.1:$candidate
        break
      fi
      kill -0 "$prometheus_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -n $prom ]]; then
      pids+=("$prometheus_pid")
      return
    fi
    kill "$prometheus_pid" 2>/dev/null || true
    wait "$prometheus_pid" 2>/dev/null || true
  done
  fail "prometheus did not start: $(tail -20 "$work/prometheus.log")"
}

api() { curl -sS --fail --max-time 10 "$prom/api/v1/$1" "${@:2}"; }
# query_value PROMQL: the value of the one series the query gives, empty while there is none.
query_value() { api query --data-urlencode "query=$1" | jq -r '.data.result[0].value[1] // empty' || true; }

# prometheus_config TARGETS: deploy/prometheus.yml scraping and evaluating every second, its
# target list TARGETS ('127.0.0.1:PORT', ...); printed.
prometheus_config() {
  sed -e 's/^\(  *\)scrape_interval: 15s$/\1scrape_interval: 1s/' \
    -e 's/^  evaluation_interval: 15s$/  evaluation_interval: 1s/' \
    -e "s/^      - targets: \['127.0.0.1:9101'\]$/      - targets: [$1]/" \
    "$(dirname "${BASH_SOURCE[0]}")/../../deploy/prometheus.yml"
}
