#!/usr/bin/env bash
# deploy/kelt-ca end to end, without a prompt: a CA and the receiver's certificate, three
# machines issued, one revoked, the list made again and installed for HAProxy (with the shipped
# TLS configuration) and its reload asked for; HAProxy lets the others' stunnel in and refuses
# the revoked one, with a line naming it; check counts the days left, fails under its threshold
# and writes them for Prometheus. No private key is ever printed.
#   kelt_ca_test.sh KELT KELT_RECV
set -euo pipefail
kelt=$1
receiver=$2
here=$(cd "$(dirname "$0")" && pwd)
kelt_ca=$here/../../deploy/kelt-ca
work=$(mktemp -d /tmp/kelt-ca.XXXXXX)
tls_work=$work
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "kelt_ca_test: $*" >&2; exit 1; }
source "$here/haproxy_lib.sh"
source "$here/tls_lib.sh"
ca=$work/ca
# Every command's output, which must never hold a key.
run_ca() { "$kelt_ca" -d "$ca" "$@" 2>&1 | tee -a "$work/ca.out"; return "${PIPESTATUS[0]}"; }

run_ca init localhost 127.0.0.1 >/dev/null || fail "init: $(cat "$work/ca.out")"
run_ca init localhost >/dev/null && fail "a second init was let through"
run_ca issue shop-01 shop-02 shop-03 >/dev/null || fail "issue: $(cat "$work/ca.out")"
run_ca issue ../shop >/dev/null && fail "issue took the name ../shop"
for m in shop-01 shop-02 shop-03; do
  for file in machine.crt machine.key ca.crt; do
    [[ -f $ca/machines/$m/$file ]] || fail "$m: no $file"
  done
  [[ $(stat -c %a "$ca/machines/$m/machine.key") == 600 ]] || fail "$m: machine.key is not 0600"
  openssl x509 -in "$ca/machines/$m/machine.crt" -noout -subject | grep -q "CN *= *$m$" ||
    fail "$m: its certificate does not name it"
done
[[ $(stat -c %a "$ca/private/ca.key") == 600 && $(stat -c %a "$ca/server.pem") == 600 ]] ||
  fail "the CA's or the server's key is readable by others"

# The list made again, installed where HAProxy reads it, and its reload asked of systemctl (a
# stand-in that records what it is asked).
mkdir -p "$work/bin" "$work/haproxy"
printf '#!/bin/sh\necho "$*" >>"%s/systemctl.calls"\n' "$work" >"$work/bin/systemctl"
chmod 755 "$work/bin/systemctl"
run_ca revoke shop-02 >/dev/null || fail "revoke: $(cat "$work/ca.out")"
PATH=$work/bin:$PATH run_ca crl --install "$work/haproxy/ca.crl" --reload haproxy >/dev/null ||
  fail "crl: $(cat "$work/ca.out")"
[[ $(cat "$work/systemctl.calls") == "reload haproxy" ]] || fail "crl did not reload haproxy"
openssl crl -in "$work/haproxy/ca.crl" -noout -text | grep -q 'Serial Number' ||
  fail "the installed list revokes nothing"
cp "$ca/server.pem" "$ca/ca.crt" "$work/haproxy/"
echo "kelt-ca: a CA, three machines, shop-02 revoked and the list installed, without a prompt"

# HAProxy with the shipped TLS configuration and those files, in front of one receiver.
receiver_proxy=127.0.0.2
start_receiver 1
tls_start_haproxy "$work/haproxy" "${receiver_port[1]}"
stats=$((haproxy_port + 1))
wait_for_state receiver1 UP
mkdir -p "$work/data"
printf 'x\n' >"$work/data/a.txt"
for m in shop-01 shop-03 shop-02; do
  tls_start_stunnel tunnel "$ca" "$ca/machines/$m/machine" "$haproxy_port"
  if "$kelt" 127.0.0.1 "$tunnel_port" "$work/data" '*.txt' "$m" >"$work/kelt-$m.out" 2>&1; then
    [[ $m != shop-02 ]] || fail "the revoked shop-02 uploaded"
    cmp -s "$work/data/a.txt" "$work/root/$m$work/data/a.txt" || fail "$m: not stored"
  else
    [[ $m == shop-02 ]] || fail "$m failed: $(cat "$work/kelt-$m.out")"
  fi
done
# HAProxy's line for the refusal comes when the handshake fails: waited for.
for _ in $(seq 100); do
  grep -q 'TLS refused: .* cn=shop-02 verify-error=23 ' "$work/haproxy.log" && break
  sleep 0.05
done
refusal=$(grep 'TLS refused: ' "$work/haproxy.log") || fail "HAProxy logged no refusal: $(cat "$work/haproxy.log")"
grep -q 'cn=shop-02 verify-error=23 ' <<<"$refusal" || fail "HAProxy's refusal: $refusal"
[[ $(grep -c 'TLS refused: ' "$work/haproxy.log") == 1 ]] || fail "other refusals: $refusal"
echo "HAProxy let shop-01 and shop-03 in and refused shop-02: $refusal"

# The days left: the list lasts 30, so a threshold of 40 fails on it and the default passes.
if run_ca check --days 40 >"$work/check.out"; then fail "check passed under 40 days: $(cat "$work/check.out")"; fi
grep -qx 'crl ca.crl: 30 days left (under 40)' "$work/check.out" || fail "check: $(cat "$work/check.out")"
run_ca check --metrics "$work/kelt-ca.prom" >"$work/check.out" || fail "check: $(cat "$work/check.out")"
for line in 'ca ca: 3650 days left' 'crl ca.crl: 30 days left' 'machine shop-01: 825 days left' \
  'machine shop-03: 825 days left'; do
  grep -qx "$line" "$work/check.out" || fail "check says no '$line': $(cat "$work/check.out")"
done
! grep -q shop-02 "$work/check.out" || fail "check counts the revoked shop-02"
# A machine issued for 5 days is under the default threshold of 14.
run_ca issue --days 5 shop-04 >/dev/null
if run_ca check >"$work/check.out"; then fail "check passed with a machine 5 days from its end"; fi
grep -qx 'machine shop-04: 5 days left (under 14)' "$work/check.out" || fail "check: $(cat "$work/check.out")"
grep -q '^kelt_ca_expiry_timestamp_seconds{kind="crl",name="ca.crl"} [0-9]*$' "$work/kelt-ca.prom" ||
  fail "no expiry of the list in $(cat "$work/kelt-ca.prom")"
if command -v promtool >/dev/null; then
  promtool check metrics <"$work/kelt-ca.prom" || fail "promtool check metrics"
fi
! grep -q 'PRIVATE KEY' "$work/ca.out" || fail "kelt-ca printed a key"
echo "check: days left on the CA, the list and each machine in force; under the threshold, exit 1"
