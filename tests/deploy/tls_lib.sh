# The secure path on loopback, for the tests and the bench: a CA made with deploy/kelt-ca.cnf,
# certificates for the receiver and the client machines, HAProxy with deploy/haproxy-tls.cfg and
# stunnel with deploy/stunnel-kelt.conf, each moved to free loopback ports and to files in a
# working directory. Sourced; the caller defines `fail MESSAGE` and keeps the array `pids` of
# what it must stop.

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/port_of.sh"
tls_deploy=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy" && pwd)
tls_openssl=${OPENSSL:-openssl}
tls_haproxy=${HAPROXY:-haproxy}
tls_stunnel=${STUNNEL:-stunnel4}
# A command that HAProxy and stunnel run under (taskset and its CPU, say); none by default.
tls_pin=()

# The process listening on 127.0.0.1:PORT, if any.
tls_listener_of() {
  ss -Hltnp "sport = :$1" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1
}

# tls_start NAME PROGRAM ARGS...: PROGRAM in the background with its output in NAME.log, once it
# listens on the port of the candidate `tls_port`, which the caller's ARGS use; a new candidate
# and another try while some other program holds it. Sets NAME_port and NAME_pid.
tls_start() {
  local name=$1 pid=""
  shift
  for _ in $(seq 10); do
    tls_port=$(port_candidate)
    [[ -z $(tls_listener_of "$tls_port") ]] || continue
    "$@" "$tls_port" >"$tls_work/$name.log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      [[ $(tls_listener_of "$tls_port") == "$pid" ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if [[ $(tls_listener_of "$tls_port") == "$pid" ]]; then
      pids+=("$pid")
      printf -v "${name}_port" '%s' "$tls_port"
      printf -v "${name}_pid" '%s' "$pid"
      return
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  fail "$name did not start: $(tail -5 "$tls_work/$name.log")"
}

# tls_make_ca DIR: a CA in DIR as docs/fleet.md makes one, with a certificate for the receiver under
# the names localhost and 127.0.0.1 (server.pem, with its key) and an empty revocation list.
tls_make_ca() {
  local dir=$1
  mkdir -p "$dir/private" "$dir/issued"
  chmod 700 "$dir/private"
  sed 's/^DNS\.1 = receiver\.example\.org$/DNS.1 = localhost\nIP.1 = 127.0.0.1/' \
    "$tls_deploy/kelt-ca.cnf" >"$dir/kelt-ca.cnf"
  grep -q '^IP.1 = 127.0.0.1$' "$dir/kelt-ca.cnf" ||
    fail "deploy/kelt-ca.cnf no longer has the line this test moves"
  : >"$dir/index.txt"
  echo 1000 >"$dir/serial"
  echo 1000 >"$dir/crlnumber"
  (cd "$dir" &&
    "$tls_openssl" req -config kelt-ca.cnf -new -x509 -extensions authority -days 3650 \
      -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout private/ca.key -out ca.crt &&
    "$tls_openssl" ca -config kelt-ca.cnf -gencrl -out ca.crl) >>"$dir/openssl.log" 2>&1 ||
    fail "cannot make a CA: $(tail -3 "$dir/openssl.log")"
  tls_issue "$dir" server server
  cat "$dir/server.crt" "$dir/server.key" >"$dir/server.pem"
}

# tls_issue DIR NAME EXTENSIONS [OPENSSL CA OPTIONS...]: a key and a certificate for NAME (its
# common name), signed by the CA in DIR: DIR/NAME.crt and DIR/NAME.key.
tls_issue() {
  local dir=$1 name=$2 extensions=$3
  shift 3
  local common_name=$name
  [[ $name == server ]] && common_name=localhost
  (cd "$dir" &&
    "$tls_openssl" req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc \
      -keyout "$name.key" -subj "/CN=$common_name" -out "$name.csr" &&
    "$tls_openssl" ca -config kelt-ca.cnf -batch -extensions "$extensions" "$@" \
      -in "$name.csr" -out "$name.crt") >>"$dir/openssl.log" 2>&1 ||
    fail "cannot issue $name: $(tail -3 "$dir/openssl.log")"
}

# tls_revoke DIR NAME: NAME's certificate revoked, and the revocation list made again.
tls_revoke() {
  local dir=$1 name=$2
  (cd "$dir" && "$tls_openssl" ca -config kelt-ca.cnf -revoke "$name.crt" &&
    "$tls_openssl" ca -config kelt-ca.cnf -gencrl -out ca.crl) >>"$dir/openssl.log" 2>&1 ||
    fail "cannot revoke $name: $(tail -3 "$dir/openssl.log")"
}

# tls_haproxy_config PKI PORT RECEIVER_PORT...: deploy/haproxy-tls.cfg on 127.0.0.1:PORT with the
# files of PKI and its stats page on 127.0.0.1:PORT+1, relaying to the receivers on
# RECEIVER_PORTs (its server lines, one for each, the others left out); printed.
tls_haproxy_config() {
  local pki=$1 port=$2 n=0 servers=()
  shift 2
  for receiver_port; do
    n=$((n + 1))
    servers+=(-e "s|^    server receiver$n 127\.0\.0\.1:900$n$|    server receiver$n 127.0.0.1:$receiver_port|")
  done
  sed -f "$(dirname "${BASH_SOURCE[0]}")/haproxy_unprivileged.sed" \
    -e "s|^    bind :9443 ssl |    bind 127.0.0.1:$port ssl |" \
    -e "s|^    bind 127\.0\.0\.1:9100$|    bind 127.0.0.1:$((port + 1))|" \
    -e "s|/etc/haproxy/kelt/|$pki/|g" "${servers[@]}" \
    -e "/^    server receiver[0-9]* 127\.0\.0\.1:900[0-9]$/d" \
    "$tls_deploy/haproxy-tls.cfg"
}

# tls_start_haproxy PKI RECEIVER_PORT...: HAProxy with the shipped TLS configuration in front of
# the receivers on those ports; sets haproxy_port and haproxy_pid.
tls_start_haproxy() {
  local pki=$1 checked
  shift
  checked=$(tls_haproxy_config "$pki" 9443 "$@")
  grep -q "^    bind 127.0.0.1:9443 ssl crt $pki/server.pem " <<<"$checked" &&
    [[ $(grep -c "^    server receiver" <<<"$checked") == "$#" ]] ||
    fail "deploy/haproxy-tls.cfg no longer has the lines this test moves"
  tls_start haproxy tls_run_haproxy "$pki" "$@"
}
tls_run_haproxy() {
  local pki=$1 port=${!#}
  tls_haproxy_config "$pki" "$port" "${@:2:$#-2}" >"$tls_work/haproxy.cfg"
  exec "${tls_pin[@]}" "$tls_haproxy" -db -f "$tls_work/haproxy.cfg"
}

# tls_stunnel_config PKI MACHINE UPSTREAM_PORT PORT: deploy/stunnel-kelt.conf for the machine
# whose certificate and key are MACHINE.crt and MACHINE.key ("none": no certificate), checking
# the server against the CA in PKI, accepting on 127.0.0.1:PORT and connecting to
# 127.0.0.1:UPSTREAM_PORT; printed. Its record goes to standard error alone: with no syslog
# daemon on /dev/log, as on a test machine, the C library's syslog writes each line to
# /dev/console instead, holding its lock while the console is slow, and every connection that
# logs meanwhile stalls, for longer than kelt waits for a reply.
tls_stunnel_config() {
  local pki=$1 machine=$2 upstream=$3 port=$4
  printf 'pid =\nsyslog = no\n'
  sed -e "s|^accept = 127\.0\.0\.1:9000$|accept = 127.0.0.1:$port|" \
    -e "s|^connect = receiver\.example\.org:9443$|connect = 127.0.0.1:$upstream|" \
    -e "s|^checkHost = receiver\.example\.org$|checkHost = localhost|" \
    -e "s|/etc/stunnel/kelt/ca\.crt|$pki/ca.crt|" \
    -e "s|/etc/stunnel/kelt/machine\.|$machine.|" \
    "$tls_deploy/stunnel-kelt.conf" |
    if [[ $machine == none ]]; then grep -v '^\(cert\|key\) = '; else cat; fi
}

# tls_start_stunnel NAME PKI MACHINE UPSTREAM_PORT: stunnel for one client machine; sets
# NAME_port and NAME_pid.
tls_start_stunnel() {
  local name=$1
  shift
  grep -q "^checkHost = localhost$" <<<"$(tls_stunnel_config "$@" 9000)" &&
    grep -q "^foreground = yes$" "$tls_deploy/stunnel-kelt.conf" ||
    fail "deploy/stunnel-kelt.conf no longer has the lines this test moves"
  tls_start "$name" tls_run_stunnel "$name" "$@"
}
tls_run_stunnel() {
  local name=$1
  shift
  tls_stunnel_config "$@" >"$tls_work/$name.conf"
  exec "${tls_pin[@]}" "$tls_stunnel" "$tls_work/$name.conf"
}
