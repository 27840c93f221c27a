#!/usr/bin/env bash
# Each client in a folder of its own (kelt-recv --clients), with the real programs on loopback:
# a CA made by openssl with deploy/kelt-ca.cnf, HAProxy with deploy/haproxy-tls.cfg, one stunnel
# with deploy/stunnel-kelt.conf for each client machine, kelt (and kelt.exe under Wine) through
# them, and kelt-recv behind HAProxy with --proxy-protocol and --clients. Then, in a network
# namespace of its own, rules by address alone.
#   client_folders_test.sh KELT KELT_RECV TAP [KELT_EXE]
# With KELT_EXE, WINE names the wine to run it with (WINEPREFIX and the rest in the environment).
set -euo pipefail
kelt=$1
receiver=$2
tap=$3
kelt_exe=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/port_of.sh"

fail() { echo "client_folders_test: $*" >&2; exit 1; }

# start_receiver NAME OPTIONS...: kelt-recv on a free port, its output in NAME.out and NAME.err,
# its metrics on a free port too; sets NAME_port, NAME_metrics and NAME_pid.
start_receiver() {
  local name=$1 port="" metrics=""
  shift
  : >"$work/$name.out"  # there before the poll below reads it, however late the job starts
  "$receiver" --port 0 --root "$work/root" --metrics 0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  port=$(port_of "$work/$name.out") && metrics=$(port_of "$work/$name.out" 2 metrics) ||
    fail "receiver $name did not start: $(cat "$work/$name.err")"
  printf -v "${name}_port" '%s' "$port"
  printf -v "${name}_metrics" '%s' "$metrics"
  printf -v "${name}_pid" '%s' "$pid"
}

# start_tap NAME UPSTREAM: the recording relay in front of 127.0.0.1:UPSTREAM, what it passes in
# NAME.recorded; sets NAME_port.
start_tap() {
  local name=$1 port=""
  : >"$work/$name.out"
  "$tap" "$2" "$work/$name.recorded" 240 >"$work/$name.out" &
  pids+=($!)
  port=$(port_of "$work/$name.out") || fail "the recording relay $name did not start"
  printf -v "${name}_port" '%s' "$port"
}

# metric NAME SAMPLE: the value of SAMPLE on receiver NAME's endpoint.
metric() {
  local port=${1}_metrics
  curl -sf "http://127.0.0.1:${!port}/metrics" | awk -v s="$2" '$1 == s { print $2 }'
}

# same_tree COPY STORED: every file of COPY is in STORED, byte for byte, and nothing more.
same_tree() {
  diff -r "$1" "$2" >/dev/null || fail "$2 does not hold exactly $1: $(diff -r "$1" "$2" | head -5)"
}

# ---- Rules by address alone, in a network namespace --------------------------------------
# Run by the main part through unshare: only loopback, up, and a route for each of 127.0.0.2,
# .3 and .4 that makes it the source of a connection to itself, so that kelt, which cannot
# choose its source, comes from the address it connects to. The receiver listens on every
# address of the namespace, which are loopback's alone.
if [[ ${5:-} == --addresses ]]; then
  work=$6
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait' EXIT
  ip link set lo up
  for n in 2 3 4; do ip route add local "127.0.0.$n/32" dev lo table local src "127.0.0.$n"; done
  mkdir -p "$work/addr-tree"
  head -c 5000 /dev/urandom >"$work/addr-tree/data.bin"
  echo "rules by address, in a network namespace of their own:"
  printf '127.0.0.2 two\n127.0.0.3 three\n' >"$work/one-each"
  printf '127.0.0.2/31 hosts/{addr}\n' >"$work/by-address"
  for rules in one_each by_address; do
    rm -rf "$work/root"
    start_receiver "$rules" --listen 0.0.0.0 --clients "$work/${rules//_/-}"
    port=${rules}_port
    for n in 2 3 4; do
      status=0
      "$kelt" "127.0.0.$n" "${!port}" "$work/addr-tree" '*.*' up >"$work/addr-$n.out" 2>&1 ||
        status=$?
      [[ $n == 4 && $status == 1 ]] || [[ $n != 4 && $status == 0 ]] ||
        fail "$rules: the client from 127.0.0.$n exited $status: $(cat "$work/addr-$n.out")"
    done
    case $rules in
      one_each) folders=(two three) ;;
      *) folders=(hosts/127.0.0.2 hosts/127.0.0.3) ;;
    esac
    for folder in "${folders[@]}"; do
      cmp -s "$work/addr-tree/data.bin" "$work/root/$folder/up$work/addr-tree/data.bin" ||
        fail "$rules: nothing stored in $folder"
    done
    stored=$(find "$work/root" -path "$work/root/.kelt-recv" -prune -o -type f -print | wc -l)
    ((stored == 2)) || fail "$rules: $stored files stored, not 2"
    refused=$(metric "$rules" 'kelt_recv_connections_refused_total{reason="no_rule"}')
    [[ $refused == 1 ]] || fail "$rules: $refused refusals for no rule, not 1"
    echo "  rules: $(paste -sd, "$work/${rules//_/-}" | sed "s/,/, /g")"
    sed -n 's/^\(stored .*\)/    \1/p' "$work/$rules.out"
    grep 'from 127\.0\.0\.4:[0-9]*: refused: no rule for this client$' "$work/$rules.err" |
      sed 's/^/    /' | grep . || fail "$rules: no line refuses 127.0.0.4"
  done
  exit 0
fi

work=$(mktemp -d /tmp/kelt-clients.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
tls_work=$work
source "$here/tls_lib.sh"

# ---- The certificates --------------------------------------------------------------------
pki=$work/pki
tls_make_ca "$pki"
tls_issue "$pki" shop-01 client
tls_issue "$pki" shop-02 client
tls_issue "$pki" shop-03 client -startdate 20200101000000Z -enddate 20200201000000Z
# A stranger with a certificate of its own CA, under a name that the kelt CA gave another.
tls_make_ca "$work/stranger-ca"
tls_issue "$work/stranger-ca" shop-01 client
echo "certificates: CA, receiver, shop-01, shop-02, shop-03 (expired" \
  "$("$tls_openssl" x509 -in "$pki/shop-03.crt" -noout -enddate | cut -d= -f2)), shop-01 of another CA"

# ---- The receiver, HAProxy and one stunnel for each machine ------------------------------
printf '# the shops, each in its own folder\ncert shop-* shops/{cert}\n' >"$work/clients"
start_receiver main --proxy-protocol 127.0.0.2 --clients "$work/clients"
tls_start_haproxy "$pki" "$main_port"
# shop-01 reaches HAProxy through a relay that records every byte it passes.
start_tap tap "$haproxy_port"
tls_start_stunnel shop01 "$pki" "$pki/shop-01" "$tap_port"
tls_start_stunnel shop02 "$pki" "$pki/shop-02" "$haproxy_port"
tls_start_stunnel expired "$pki" "$pki/shop-03" "$haproxy_port"
tls_start_stunnel stranger "$pki" "$work/stranger-ca/shop-01" "$haproxy_port"
tls_start_stunnel nocert "$pki" none "$haproxy_port"
echo "kelt-recv on $main_port, HAProxy on $haproxy_port, stunnel for shop-01 on $shop01_port" \
  "(through the relay on $tap_port), for shop-02 on $shop02_port"

# ---- Each machine in its own folder ------------------------------------------------------
# One tree, sent by both shops under the same prefix and names, with other contents the second
# time: before the rules, the second would have replaced the first's files.
tree=$work/tree
marker="KELT-CLEAR-TEXT-MARKER-5c1e9"
mkdir -p "$tree/sub/deeper"
for _ in $(seq 2000); do echo "$marker"; done >"$tree/kelt-name-marker-7f3a.txt"
head -c 200000 /dev/urandom >"$tree/sub/b.bin"
echo "first version" >"$tree/sub/deeper/c.txt"
cp -a "$tree" "$work/tree-a"
run_kelt() { "$kelt" 127.0.0.1 "$1" "$tree" '*.*' "${2:-backup}" >"$work/kelt.out" 2>&1; }
run_kelt "$shop01_port" || fail "shop-01: $(cat "$work/kelt.out")"
head -c 150000 /dev/urandom >"$tree/sub/b.bin"
echo "second version, longer" >"$tree/sub/deeper/c.txt"
for _ in $(seq 100); do echo "shop-02's own lines"; done >"$tree/kelt-name-marker-7f3a.txt"
cp -a "$tree" "$work/tree-b"
run_kelt "$shop02_port" || fail "shop-02: $(cat "$work/kelt.out")"
same_tree "$work/tree-a" "$work/root/shops/shop-01/backup$tree"
same_tree "$work/tree-b" "$work/root/shops/shop-02/backup$tree"
# A name that climbs out of its folder is refused, as any name that climbs out of the root.
if run_kelt "$shop02_port" '..\shop-01'; then fail "shop-02 climbed into shop-01's folder"; fi
same_tree "$work/tree-a" "$work/root/shops/shop-01/backup$tree"
[[ $(ls "$work/root") == shops && $(ls "$work/root/shops" | tr '\n' ' ') == "shop-01 shop-02 " ]] ||
  fail "the root holds more than the two shops' folders: $(find "$work/root" -path '*/.kelt-recv' -prune -o -print)"
echo "shop-01 and shop-02 sent the same names under the same prefix; each has its own files:"
grep '^stored .*/c\.txt ' "$work/main.out" | sed 's/^/    /'
grep -q "^refused .*parent directory in name from .* as shop-02 into shops/shop-02$" \
  "$work/main.out" || fail "no line refuses shop-02's climb: $(tail -3 "$work/main.out")"
# The skip of unchanged files works in each folder.
cp -a "$work/tree-a/." "$tree/"
touch -r "$work/tree-a/sub/b.bin" "$tree/sub/b.bin"
run_kelt "$shop01_port" || fail "shop-01 again: $(cat "$work/kelt.out")"
skipped=$(grep -c '^skipped .* as shop-01 into shops/shop-01$' "$work/main.out" || true)
((skipped == 3)) || fail "shop-01's second run skipped $skipped files, not 3"
echo "shop-01 again, unchanged: 3 files skipped"

# ---- On the wire: nothing in the clear ---------------------------------------------------
recorded=$(stat -c %s "$work/tap.recorded")
((recorded > 200000)) || fail "the relay recorded only $recorded bytes"
for clear in "$marker" kelt-name-marker-7f3a "first version"; do
  ! grep -q -a -F "$clear" "$work/tap.recorded" || fail "the relay saw '$clear' in the clear"
done
# The same relay in front of a receiver of plain kelt sees it all: the check can see.
start_receiver plain --root "$work/plain-root"
start_tap plain_tap "$plain_port"
cp -a "$work/tree-a/." "$tree/"
run_kelt "$plain_tap_port" || fail "plain kelt: $(cat "$work/kelt.out")"
for clear in "$marker" kelt-name-marker-7f3a "first version"; do
  grep -q -a -F "$clear" "$work/plain_tap.recorded" || fail "the relay did not see '$clear' of plain kelt"
done
echo "the relay between stunnel and HAProxy passed $recorded bytes and no byte of the files" \
  "in the clear; before a plain receiver it saw the names and the contents"

# ---- Machines HAProxy refuses ------------------------------------------------------------
accepted=$(metric main kelt_recv_connections_accepted_total)
lines=$(cat "$work/main.out" "$work/main.err" | wc -l)
mkdir -p "$work/intruder"
echo "not for you" >"$work/intruder/intruder-file.txt"
for machine in nocert:"certificate required" expired:"certificate expired" \
  stranger:"unknown ca"; do
  name=${machine%%:*} reason=${machine#*:}
  port=${name}_port
  if "$kelt" 127.0.0.1 "${!port}" "$work/intruder" '*.*' backup >"$work/kelt.out" 2>&1; then
    fail "$name: kelt exited 0"
  fi
  grep -q "alert $reason" "$work/$name.log" ||
    fail "$name: stunnel heard no '$reason': $(grep LOG3 "$work/$name.log")"
  echo "  $name: kelt exited 1; HAProxy refused the handshake: $reason"
done
[[ $(metric main kelt_recv_connections_accepted_total) == "$accepted" ]] ||
  fail "the receiver accepted a connection of a refused machine"
[[ $(cat "$work/main.out" "$work/main.err" | wc -l) == "$lines" ]] ||
  fail "the receiver has lines about refused machines: $(tail -3 "$work/main.out" "$work/main.err")"
[[ -z $(find "$work/root" -name intruder-file.txt) ]] || fail "an intruder's file was stored"
echo "none reached the receiver: no line, no connection accepted, nothing stored"

# ---- A forged PROXY header from an address that is no proxy ------------------------------
# What HAProxy would send for shop-01 from 10.1.2.3, sent straight to the receiver.
ssl_tlv='\x20\x00\x19\x07\x00\x00\x00\x00\x21\x00\x07TLSv1.3\x22\x00\x07shop-01'
# The receiver closes it at once, maybe before all is written: no SIGPIPE for that.
(
  trap '' PIPE
  exec 3<>"/dev/tcp/127.0.0.1/$main_port"
  printf '\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x28\x0a\x01\x02\x03\x7f\x00\x00\x01\x11\x5c\x23\x29'"$ssl_tlv"'NAME' >&3 || true
  timeout 5 cat <&3 >/dev/null || true
) 2>/dev/null
for _ in $(seq 50); do
  [[ $(metric main 'kelt_recv_connections_refused_total{reason="no_rule"}') == 1 ]] && break
  sleep 0.1
done
forged=$(grep 'refused: no rule for this client$' "$work/main.err" || true)
[[ $forged == "connection "*" from 127.0.0.1:"[0-9]*": refused: no rule for this client" ]] ||
  fail "the forged header was not refused as a client of its own address: $(cat "$work/main.err")"
echo "a forged header naming shop-01, sent straight to the receiver: not believed"
echo "    $forged"

# ---- kelt.exe under Wine, through stunnel ------------------------------------------------
if [[ -n $kelt_exe ]]; then
  cp -a "$work/tree-b/." "$tree/"
  windows_tree="Z:${tree//\//\\}"
  for round in first second; do
    "${WINE:-wine}" "$kelt_exe" 127.0.0.1 "$shop02_port" "$windows_tree" '*.*' backup \
      >"$work/wine.out" 2>&1 || fail "kelt.exe ($round run): $(cat "$work/wine.out")"
  done
  same_tree "$work/tree-b" "$work/root/shops/shop-02/backup/Z$tree"
  same_tree "$work/tree-b" "$work/root/shops/shop-02/backup$tree"
  wine_skipped=$(grep -c "^skipped backup/Z$tree/.* as shop-02 into shops/shop-02$" "$work/main.out" || true)
  ((wine_skipped == 3)) || fail "kelt.exe's second run skipped $wine_skipped files, not 3"
  echo "kelt.exe under Wine through stunnel as shop-02: stored in shops/shop-02 and nowhere else," \
    "then skipped, as the native build"
fi

# ---- A machine revoked -------------------------------------------------------------------
tls_revoke "$pki" shop-02
old_haproxy=$haproxy_pid
tls_haproxy_config "$pki" "$haproxy_port" "$main_port" >"$work/haproxy.cfg"
"$tls_haproxy" -db -f "$work/haproxy.cfg" -sf "$old_haproxy" >"$work/haproxy-reloaded.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  ! kill -0 "$old_haproxy" 2>/dev/null && [[ -n $(tls_listener_of "$haproxy_port") ]] && break
  sleep 0.05
done
lines=$(cat "$work/main.out" "$work/main.err" | wc -l)
if "$kelt" 127.0.0.1 "$shop02_port" "$work/intruder" '*.*' backup >"$work/kelt.out" 2>&1; then
  fail "the revoked shop-02: kelt exited 0"
fi
grep -q "alert certificate revoked" "$work/shop02.log" || fail "shop-02 was not refused as revoked"
[[ $(cat "$work/main.out" "$work/main.err" | wc -l) == "$lines" ]] ||
  fail "the receiver has lines about the revoked machine"
run_kelt "$shop01_port" || fail "shop-01 after the revocation: $(cat "$work/kelt.out")"
echo "shop-02 revoked, HAProxy reloaded: shop-02 refused (certificate revoked), shop-01 served"

# ---- Rules by address alone --------------------------------------------------------------
if unshare -n true 2>/dev/null; then
  mkdir -p "$work/addresses"
  unshare -n bash "$0" "$kelt" "$receiver" "$tap" "" --addresses "$work/addresses"
else
  echo "rules by address: no network namespace can be made here (it takes root): skipped"
  exit 77
fi
