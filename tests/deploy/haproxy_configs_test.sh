#!/usr/bin/env bash
# The two shipped HAProxy configurations, deploy/haproxy.cfg (TCP) and deploy/haproxy-tls.cfg,
# share what a rolling restart and a production HAProxy rely on: the global and defaults
# sections (the record, the user and chroot, the runtime socket, the retries on another
# receiver), the health checks of default-server and the stats listener. They are kept as two
# whole files, each one to copy as /etc/haproxy/haproxy.cfg, and this test holds the shared part
# the same in both; then HAProxy checks each as shipped.
#   haproxy_configs_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deploy=$here/../../deploy
tls_work=$(mktemp -d /tmp/kelt-haproxy-configs.XXXXXX)
pids=()
trap 'rm -rf "$tls_work"' EXIT
fail() { echo "haproxy_configs_test: $*" >&2; exit 1; }
source "$here/tls_lib.sh"

# section FILE HEADER: the lines of the section that begins with HEADER, comments left out.
section() {
  awk -v header="$2" '$0 == header { inside = 1; print; next }
    inside && /^[a-z]/ { exit }
    inside && !/^ *#/ && NF { print }' "$1"
}
for header in global defaults "listen stats"; do
  plain=$(section "$deploy/haproxy.cfg" "$header")
  tls=$(section "$deploy/haproxy-tls.cfg" "$header")
  [[ -n $plain ]] || fail "deploy/haproxy.cfg has no section '$header'"
  [[ $plain == "$tls" ]] || fail "the section '$header' differs:"$'\n'"$(diff <(echo "$plain") <(echo "$tls"))"
done
# The health checks alike; only the PROXY header differs (the TLS one carries the certificate).
checks() { sed -n 's/^    default-server send-proxy-v2[a-z-]* //p' "$1"; }
[[ -n $(checks "$deploy/haproxy.cfg") && $(checks "$deploy/haproxy.cfg") == "$(checks "$deploy/haproxy-tls.cfg")" ]] ||
  fail "the health checks differ: '$(checks "$deploy/haproxy.cfg")' and '$(checks "$deploy/haproxy-tls.cfg")'"
defaults=$(section "$deploy/haproxy.cfg" defaults)
for line in "retries 3" "option redispatch 1" "option tcplog" "log global"; do
  grep -qx "    $line" <<<"$defaults" || fail "the shared defaults have no '$line'"
done
global=$(section "$deploy/haproxy.cfg" global)
for word in log user group chroot "stats socket"; do
  grep -q "^    $word " <<<"$global" || fail "the shared global section has no $word"
done
echo "global, defaults, the health checks and the stats listener are the same in both"

# Each as shipped, its TLS files where it names them (a CA made for the test).
tls_make_ca "$tls_work/pki"
haproxy -c -f "$deploy/haproxy.cfg" >"$tls_work/check.log" 2>&1 ||
  fail "haproxy -c deploy/haproxy.cfg: $(cat "$tls_work/check.log")"
sed "s|/etc/haproxy/kelt/|$tls_work/pki/|g" "$deploy/haproxy-tls.cfg" >"$tls_work/haproxy-tls.cfg"
haproxy -c -f "$tls_work/haproxy-tls.cfg" >"$tls_work/check.log" 2>&1 ||
  fail "haproxy -c deploy/haproxy-tls.cfg: $(cat "$tls_work/check.log")"
! grep -q '\[WARNING\]' "$tls_work/check.log" || fail "haproxy -c warns: $(cat "$tls_work/check.log")"
echo "haproxy -c: both configurations valid"
