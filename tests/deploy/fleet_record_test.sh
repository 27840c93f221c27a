#!/usr/bin/env bash
# Which machines of a fleet uploaded, with the shipped files as an administrator sets them up:
# a CA made with deploy/kelt-ca and three machines issued, one of them revoked; each machine
# uploads through stunnel (deploy/stunnel-kelt.conf) to HAProxy with deploy/haproxy-tls.cfg, in
# front of two kelt-recv on one root that give each machine its folder by certificate and expect
# all three on their roster. The report on the root says shop-01 and shop-02 uploaded and the
# revoked shop-03 is missing, exit 1; so does Prometheus, scraping both receivers with the shipped
# rules: the clean runs joined with max by (client) name the two, and KeltClientMissed fires for
# shop-03 alone.
#   fleet_record_test.sh KELT KELT_RECV
set -euo pipefail
kelt=$1
receiver=$2
here=$(cd "$(dirname "$0")" && pwd)
kelt_ca=$here/../../deploy/kelt-ca
deploy=$here/../../deploy
runs=4  # uploads by each machine, spread by HAProxy over the two receivers

work=$(mktemp -d /tmp/kelt-fleet.XXXXXX)
tls_work=$work
pids=()
cleanup() {
  end_children "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "fleet_record_test: $*" >&2; exit 1; }
source "$here/haproxy_lib.sh"
source "$here/../../scripts/children.sh"
source "$here/tls_lib.sh"
source "$here/prometheus_lib.sh"
for tool in curl jq prometheus; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-packages.sh --all)"
done

ca=$work/ca
mkdir -p "$work/haproxy"
"$kelt_ca" -d "$ca" init localhost 127.0.0.1 >"$work/ca.out" 2>&1 &&
  "$kelt_ca" -d "$ca" issue shop-01 shop-02 shop-03 >>"$work/ca.out" 2>&1 &&
  "$kelt_ca" -d "$ca" revoke shop-03 >>"$work/ca.out" 2>&1 &&
  "$kelt_ca" -d "$ca" crl --install "$work/haproxy/ca.crl" >>"$work/ca.out" 2>&1 ||
  fail "kelt-ca: $(cat "$work/ca.out")"
cp "$ca/server.pem" "$ca/ca.crt" "$work/haproxy/"
echo "kelt-ca: a CA, shop-01, shop-02 and shop-03 issued, shop-03 revoked"

printf 'cert shop-* shops/{cert}\n' >"$work/clients"
printf '# the fleet\nshop-01\nshop-02 daily\nshop-03 1d\n' >"$work/roster"
receiver_proxy=127.0.0.2  # the source address of deploy/haproxy-tls.cfg
receiver_options=(--clients "$work/clients" --roster "$work/roster" --metrics 127.0.0.1:0)
declare -a metrics_port
for n in 1 2; do
  start_receiver "$n"
  metrics_port[$n]=$(port_of "$work/receiver$n.out" 2 metrics) || fail "receiver $n: no metrics port"
done
tls_start_haproxy "$work/haproxy" "${receiver_port[1]}" "${receiver_port[2]}"
stats=$((haproxy_port + 1))
for n in 1 2; do wait_for_state "receiver$n" UP; done

for m in shop-01 shop-02 shop-03; do
  mkdir -p "$work/trees/$m"
  head -c 20000 /dev/urandom >"$work/trees/$m/a.bin"
  printf '%s\n' "$m" >"$work/trees/$m/b.txt"
  tls_start_stunnel tunnel "$ca" "$ca/machines/$m/machine" "$haproxy_port"
  for ((run = 1; run <= runs; run++)); do
    if "$kelt" 127.0.0.1 "$tunnel_port" "$work/trees/$m" '*.*' "$m" >"$work/kelt-$m.out" 2>&1; then
      [[ $m != shop-03 ]] || fail "the revoked shop-03 uploaded"
    else
      [[ $m == shop-03 ]] || fail "$m, run $run: $(cat "$work/kelt-$m.out")"
    fi
  done
  if [[ $m != shop-03 ]]; then
    cmp -s "$work/trees/$m/a.bin" "$work/root/shops/$m/$m$work/trees/$m/a.bin" ||
      fail "$m: a.bin not stored in its folder"
  fi
done
echo "shop-01 and shop-02 uploaded $runs times each through stunnel and HAProxy; shop-03 was refused"
# Each receiver's own view: the machines it served.
for n in 1 2; do
  served=$(curl -sS --fail --max-time 10 "http://127.0.0.1:${metrics_port[$n]}/clients.json" |
    jq -r '[.clients[] | select(.last_connection != null) | .client] | join(" ")')
  echo "  receiver $n served: ${served:-none}"
done

# ---- The report on the shared root ----------------------------------------------------------
# The receivers write their connections' ends a moment after the client has gone: waited for.
for _ in $(seq 100); do
  status=0
  "$receiver" report --root "$work/root" >"$work/report.out" 2>"$work/report.err" || status=$?
  [[ $(grep -c ' ok/1d ' "$work/report.out") == 2 ]] && break
  sleep 0.1
done
sed 's/^/  | /' "$work/report.out"
[[ $status == 1 ]] || fail "the report exited $status, not 1: $(cat "$work/report.err")"
awk 'NR == 2 && $1 == "shop-03" && $2 == "MISSING" && $3 == "never" && $4 == "never" { ok = 1 }
  END { exit !ok }' "$work/report.out" || fail "the report does not list shop-03 first, missing"
for m in shop-01 shop-02; do
  awk -v m="$m" '$1 == m && $2 == "ok/1d" && $4 ~ /^20[0-9-]*T[0-9:]*Z$/ { ok = 1 } END { exit !ok }' \
    "$work/report.out" || fail "the report does not show $m's clean run"
done
[[ $(wc -l <"$work/report.out") == 4 ]] || fail "the report has other clients"
echo "kelt-recv report: shop-03 missing first, shop-01 and shop-02 ok; exit status 1"

# ---- Prometheus joining the two receivers ---------------------------------------------------
mkdir -p "$work/prometheus"
prometheus_config "'127.0.0.1:${metrics_port[1]}', '127.0.0.1:${metrics_port[2]}'" \
  >"$work/prometheus/prometheus.yml"
# The rules as shipped but for the 10 minutes KeltClientMissed must hold before it fires.
awk '/- alert: KeltClientMissed/ { missed = 1 } missed && /^ *for: 10m$/ { sub(/10m/, "0s"); missed = 0 } 1' \
  "$deploy/kelt-recv.rules.yml" >"$work/prometheus/kelt-recv.rules.yml"
grep -q 'for: 0s' "$work/prometheus/kelt-recv.rules.yml" ||
  fail "deploy/kelt-recv.rules.yml no longer has KeltClientMissed's for: 10m"
start_prometheus "$work/prometheus"
echo "prometheus on $prom, scraping both receivers every second"

joined='max by (client) (kelt_recv_client_last_clean_run_timestamp_seconds) > 0'
for _ in $(seq 150); do
  uploaded=$(api query --data-urlencode "query=$joined" |
    jq -r '[.data.result[].metric.client] | sort | join(" ")' || true)
  firing=$(api alerts | jq -r '[.data.alerts[] | select(.labels.alertname == "KeltClientMissed"
    and .state == "firing") | .labels.client] | sort | join(" ")' || true)
  [[ $uploaded == "shop-01 shop-02" && $firing == shop-03 ]] && break
  sleep 0.2
done
echo "  $joined: $uploaded"
echo "  KeltClientMissed firing for: $firing"
[[ $uploaded == "shop-01 shop-02" ]] || fail "the joined clean runs name '$uploaded', not shop-01 shop-02"
[[ $firing == shop-03 ]] || fail "KeltClientMissed fires for '$firing', not shop-03 alone"
grep -q 'TLS refused: .* cn=shop-03 verify-error=23 ' "$work/haproxy.log" ||
  fail "HAProxy logged no refusal of shop-03: $(cat "$work/haproxy.log")"
echo "HAProxy refused shop-03 as revoked; the report and Prometheus both say it is missing"
