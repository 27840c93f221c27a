#!/usr/bin/env bash
# The metrics endpoint and status page of kelt-recv (--metrics) with real programs on loopback:
# counters against known uploads and refusals, the text checked by promtool, a Prometheus server
# scraping the receivers with the alert rules of deploy/ (one of them made to fire), the rules'
# own checks and unit tests, the endpoint flooded while 20 clients upload, its HTTP answers, and
# the status page in headless Chromium with an upload held in progress and its clients table,
# missing first, and as /clients.json read by jq. The screenshot is kept
# as status-page.png in $KELT_TEST_OUTPUT_DIR (default: the current directory).
#   metrics_test.sh KELT KELT_RECV
set -euo pipefail
kelt=$1
receiver=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/port_of.sh"
source "$here/../../scripts/children.sh"
source "$here/prometheus_lib.sh"
deploy=$here/../../deploy
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
output_dir=${KELT_TEST_OUTPUT_DIR:-$PWD}

fail() { echo "metrics_test: $*" >&2; exit 1; }
section() { printf '\n== %s\n' "$*"; }
for tool in curl jq promtool prometheus; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-packages.sh --all)"
done
[[ -n $chromium && -x $chromium ]] || fail "no chromium (set CHROMIUM, or scripts/install-packages.sh --all)"

work=$(mktemp -d /tmp/kelt-metrics.XXXXXX)
pids=()
cleanup() {
  end_children "${pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT

# start_receiver NAME OPTION...: a receiver with its metrics endpoint, both on free ports, its
# root in root-NAME and its output in NAME.out.
declare -A port mport
start_receiver() {
  local name=$1
  shift
  : >"$work/$name.out"  # there before the poll below reads it, however late the job starts
  "$receiver" --port 0 --root "$work/root-$name" --metrics 127.0.0.1:0 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  port[$name]=$(port_of "$work/$name.out") && mport[$name]=$(port_of "$work/$name.out" 2 metrics) ||
    fail "receiver $name did not start: $(cat "$work/$name.out" "$work/$name.err")"
}
url() { echo "http://127.0.0.1:${mport[$1]}$2"; }

# scrape NAME FILE: the receiver's metrics, which must be answered with 200.
scrape() { curl -sS --fail --max-time 10 -o "$2" "$(url "$1" /metrics)" || fail "scrape of $1 failed"; }
value_of() { awk -v key="$2" '$1 == key { print $2; found = 1 } END { exit !found }' "$1"; }
# expect FILE KEY VALUE...: each sample KEY (name and labels as printed) has exactly VALUE.
expect() {
  local file=$1 key got
  shift
  while (($# > 0)); do
    key=$1
    got=$(value_of "$file" "$key") || fail "no sample $key in $file:"$'\n'"$(cat "$file")"
    [[ $got == "$2" ]] || fail "$key is $got, not $2"
    printf '    %-60s %s\n' "$key" "$got"
    shift 2
  done
}
# wait_idle NAME FILE: scrapes until no connection is open, leaving that scrape in FILE, so that
# every count of the connections just closed is in it.
wait_idle() {
  for _ in $(seq 100); do
    scrape "$1" "$2"
    [[ $(value_of "$2" kelt_recv_connections_open) == 0 &&
      $(value_of "$2" kelt_recv_files_in_progress) == 0 ]] && return
    sleep 0.1
  done
  fail "receiver $1 still has connections open: $(grep '^kelt_recv_connections_open' "$2")"
}
# Every value of a labelled family is shown, zeros included.
expect_labels() {
  local file=$1 family=$2 label=$3 value
  shift 3
  for value in "$@"; do
    value_of "$file" "$family{$label=\"$value\"}" >/dev/null ||
      fail "$family has no sample for $label=\"$value\""
  done
  echo "    $family shows every $label: $*"
}

start_receiver main --max-file-size 64K
start_receiver allow --allow 127.0.0.2
start_receiver per-address --max-per-address 1
start_receiver full --min-free 1000T
start_receiver flood --sync  # each file flushed: the uploads last long enough to be flooded
# The page's receiver expects this client and another that never comes.
printf '127.0.0.1 daily\nshop-missing 12h\n' >"$work/roster"
start_receiver page --idle-timeout 120 --roster "$work/roster"
for name in main allow per-address full flood page; do
  echo "receiver $name: kelt on ${port[$name]}, metrics on ${mport[$name]}"
done

# ---- Counters against a known upload -------------------------------------------------------
section "counters after uploads of a known tree to kelt-recv --max-file-size 64K"
tree=$work/tree
mkdir -p "$tree/sub"
head -c 5 /dev/urandom >"$tree/a.txt"
head -c 65536 /dev/urandom >"$tree/b.bin"  # at the limit, two data requests
: >"$tree/sub/c.txt"                        # none
head -c 4096 /dev/urandom >"$tree/sub/d.bin"
head -c 102400 /dev/urandom >"$tree/big.bin"  # over the limit: refused at its info
stored_bytes=$((5 + 65536 + 0 + 4096))
if "$kelt" 127.0.0.1 "${port[main]}" "$tree" '*.*' up >"$work/kelt-1.out" 2>&1; then
  fail "kelt exited 0, though big.bin is over the limit"
fi
grep -q "big.bin: server error" "$work/kelt-1.out" || fail "kelt did not report big.bin: $(cat "$work/kelt-1.out")"
wait_idle main "$work/main-1.txt"
echo "  first upload (kelt exits 1 for big.bin):"
# Each file is a name, an info, its data and an end; every request is answered ok but the info
# of big.bin.
expect "$work/main-1.txt" \
  kelt_recv_connections_accepted_total 1 \
  kelt_recv_files_stored_total 4 \
  kelt_recv_files_skipped_total 0 \
  'kelt_recv_files_refused_total{reason="size_limit"}' 1 \
  'kelt_recv_files_refused_total{reason="name"}' 0 \
  kelt_recv_stored_bytes_total "$stored_bytes" \
  kelt_recv_received_bytes_total "$stored_bytes" \
  'kelt_recv_requests_total{type="name"}' 5 \
  'kelt_recv_requests_total{type="info"}' 5 \
  'kelt_recv_requests_total{type="data"}' 4 \
  'kelt_recv_requests_total{type="end"}' 5 \
  'kelt_recv_requests_total{type="unknown"}' 0 \
  'kelt_recv_replies_total{status="ok"}' 18 \
  'kelt_recv_replies_total{status="fail"}' 1 \
  'kelt_recv_replies_total{status="skip"}' 0 \
  'kelt_recv_file_size_bytes_bucket{le="1024"}' 2 \
  'kelt_recv_file_size_bytes_bucket{le="16384"}' 3 \
  'kelt_recv_file_size_bytes_bucket{le="262144"}' 4 \
  'kelt_recv_file_size_bytes_bucket{le="+Inf"}' 4 \
  kelt_recv_file_size_bytes_sum "$stored_bytes" \
  kelt_recv_file_size_bytes_count 4 \
  kelt_recv_upload_duration_seconds_count 4 \
  kelt_recv_connections_open 0 \
  kelt_recv_connections_max 1024 \
  kelt_recv_min_free_bytes 0
expect_labels "$work/main-1.txt" kelt_recv_files_refused_total reason \
  name time size_limit free_space target storage protocol
expect_labels "$work/main-1.txt" kelt_recv_connections_refused_total reason \
  allow_list per_address_limit proxy_header over_capacity no_rule folder
expect_labels "$work/main-1.txt" kelt_recv_requests_total type name info data end unknown
expect_labels "$work/main-1.txt" kelt_recv_replies_total status ok fail skip
grep -q '^kelt_recv_build_info{version="[^"]\+"} 1$' "$work/main-1.txt" || fail "no build_info"
grep '^kelt_recv_build_info' "$work/main-1.txt" | sed 's/^/    /'

"$kelt" 127.0.0.1 "${port[main]}" "$tree" '*.*' up >"$work/kelt-2.out" 2>&1 &&
  fail "the second kelt exited 0, though big.bin is over the limit"
wait_idle main "$work/main-2.txt"
echo "  the same tree again, unchanged:"
expect "$work/main-2.txt" \
  kelt_recv_connections_accepted_total 2 \
  kelt_recv_files_stored_total 4 \
  kelt_recv_files_skipped_total 4 \
  'kelt_recv_files_refused_total{reason="size_limit"}' 2 \
  'kelt_recv_replies_total{status="skip"}' 4 \
  kelt_recv_stored_bytes_total "$stored_bytes" \
  kelt_recv_received_bytes_total "$stored_bytes"

# A connection refused at the door, by the allow list or the limit per address (with one
# connection already held from 127.0.0.1): kelt exits 1, and the receiver counts the reason.
echo "  connections refused:"
mkdir -p "$work/one"
echo one >"$work/one/file.txt"
for case in "allow allow_list 0" "per-address per_address_limit 1"; do
  read -r name reason held <<<"$case"
  if ((held)); then exec {held_fd}<>"/dev/tcp/127.0.0.1/${port[$name]}"; fi
  "$kelt" 127.0.0.1 "${port[$name]}" "$work/one" '*.*' x >"$work/kelt-$name.out" 2>&1 &&
    fail "kelt to receiver $name exited 0"
  for _ in $(seq 100); do
    scrape "$name" "$work/$name.txt"
    [[ $(value_of "$work/$name.txt" "kelt_recv_connections_refused_total{reason=\"$reason\"}") == 1 ]] &&
      break
    sleep 0.1
  done
  echo "  receiver $name (kelt exits 1):"
  expect "$work/$name.txt" \
    "kelt_recv_connections_refused_total{reason=\"$reason\"}" 1 \
    kelt_recv_connections_accepted_total "$held" \
    kelt_recv_connections_open "$held" \
    kelt_recv_files_stored_total 0
  total=$(awk '/^kelt_recv_connections_refused_total\{/ { sum += $2 } END { print sum }' "$work/$name.txt")
  ((total == 1)) || fail "receiver $name counts $total refused connections, not 1"
  if ((held)); then exec {held_fd}>&-; fi
done

# A file refused for want of space: free space below --min-free, the state of the alert
# KeltRecvFreeSpaceLow.
"$kelt" 127.0.0.1 "${port[full]}" "$work/one" '*.*' x >"$work/kelt-full.out" 2>&1 &&
  fail "kelt to receiver full exited 0"
wait_idle full "$work/full.txt"
echo "  receiver full, --min-free 1000T (kelt exits 1):"
expect "$work/full.txt" \
  'kelt_recv_files_refused_total{reason="free_space"}' 1 \
  kelt_recv_files_stored_total 0 \
  kelt_recv_min_free_bytes $((1000 << 40))
free=$(value_of "$work/full.txt" kelt_recv_filesystem_free_bytes)
((free > 0 && free < 1000 << 40)) || fail "free bytes $free"
expected_free=$(df -B1 --output=avail "$work/root-full" | tail -1)
echo "    kelt_recv_filesystem_free_bytes $free (df: $expected_free)"

# ---- The text format ---------------------------------------------------------------------
section "promtool check metrics on the scraped text"
for file in main-2 full; do
  if ! lint=$(promtool check metrics <"$work/$file.txt" 2>&1); then
    fail "promtool check metrics on $file.txt:"$'\n'"$lint"
  fi
  echo "  $file.txt: ${lint:-no problems}"
done

# ---- The rules and configuration of deploy/ ------------------------------------------------
section "promtool on deploy/: the rules, their unit tests, the configuration"
promtool check rules "$deploy/kelt-recv.rules.yml" | sed 's/^/  /'
promtool test rules "$deploy/kelt-recv.rules.test.yml" | sed 's/^/  /'
mkdir -p "$work/config"
cp "$deploy/prometheus.yml" "$deploy/kelt-recv.rules.yml" "$work/config/"
promtool check config "$work/config/prometheus.yml" | sed 's/^/  /'

# ---- A real Prometheus ----------------------------------------------------------------------
section "Prometheus scraping receivers main, full and flood every second, with the rules loaded"
# The shipped configuration, made to scrape every second the three receivers; the rules as
# shipped but for the time free space must stay low, so that receiver full fires at once.
mkdir -p "$work/prometheus"
targets="'127.0.0.1:${mport[main]}', '127.0.0.1:${mport[full]}', '127.0.0.1:${mport[flood]}'"
prometheus_config "$targets" >"$work/prometheus/prometheus.yml"
if [[ $(grep -c 'interval: 1s$' "$work/prometheus/prometheus.yml") != 3 ]] ||
  ! grep -q "${mport[flood]}" "$work/prometheus/prometheus.yml"; then
  fail "deploy/prometheus.yml no longer has the lines this test changes"
fi
awk '/- alert: KeltRecvFreeSpaceLow/ { low = 1 } low && /^ *for: 5m$/ { sub(/5m/, "0s"); low = 0 } 1' \
  "$deploy/kelt-recv.rules.yml" >"$work/prometheus/kelt-recv.rules.yml"
grep -q 'for: 0s' "$work/prometheus/kelt-recv.rules.yml" ||
  fail "deploy/kelt-recv.rules.yml no longer has KeltRecvFreeSpaceLow's for: 5m"
start_prometheus "$work/prometheus"
echo "  prometheus on $prom"

for _ in $(seq 300); do
  up=$(api targets | jq -r '[.data.activeTargets[] | select(.health == "up")] | length' || true)
  [[ $up == 3 ]] && break
  sleep 0.1
done
api targets | jq -r '.data.activeTargets[] | "  target \(.labels.instance) \(.labels.job) \(.health) \(.lastError)"'
[[ $up == 3 ]] || fail "not every target is up"

instance() { echo "job=\"kelt-recv\",instance=\"127.0.0.1:${mport[$1]}\""; }
# wait_query PROMQL VALUE: until Prometheus gives that value (it scrapes every second).
wait_query() {
  local got=""
  for _ in $(seq 150); do
    got=$(query_value "$1")
    [[ $got == "$2" ]] && break
    sleep 0.1
  done
  [[ $got == "$2" ]] || fail "prometheus gives $1 = '$got', not $2"
  printf '  %-70s %s\n' "$1" "$got"
}
wait_query "kelt_recv_files_stored_total{$(instance main)}" 4
wait_query "kelt_recv_files_skipped_total{$(instance main)}" 4
wait_query "kelt_recv_files_refused_total{$(instance full),reason=\"free_space\"}" 1

api rules | jq -r '.data.groups[].rules[] | "  rule \(.name): \(.type), \(.health), \(.state)"'
for rule in KeltRecvNotStoring KeltRecvFreeSpaceLow KeltRecvReloadFailed; do
  [[ $(api rules | jq -r --arg name "$rule" \
    '[.data.groups[].rules[] | select(.name == $name and .type == "alerting" and .health == "ok")] | length') == 1 ]] ||
    fail "alert rule $rule is not loaded, or not healthy"
done
# Receiver full's free space is below its reserve: the alert fires for it and it alone.
for _ in $(seq 150); do
  firing=$(api alerts | jq -r '[.data.alerts[] | select(.state == "firing") |
    "\(.labels.alertname) \(.labels.instance) \(.labels.severity)"] | sort | join(", ")' || true)
  [[ -n $firing ]] && break
  sleep 0.1
done
echo "  alerts firing: ${firing:-none}"
[[ $firing == "KeltRecvFreeSpaceLow 127.0.0.1:${mport[full]} critical" ]] ||
  fail "the alerts firing are '$firing', not KeltRecvFreeSpaceLow for receiver full alone"
api alerts | jq -r '.data.alerts[] | "  " + .annotations.description'

# ---- The endpoint under a flood --------------------------------------------------------------
section "/metrics and / flooded while 20 clients upload to receiver flood"
clients=20
files=40
total_bytes=0
for ((c = 0; c < clients; c++)); do
  mkdir -p "$work/trees/c$c"
  for ((f = 0; f < files; f++)); do
    size=$(((RANDOM % 198 + 2) * 1024 + RANDOM % 1024))  # 2 KiB to 200 KiB
    head -c "$size" /dev/urandom >"$work/trees/c$c/f$f.bin"
    total_bytes=$((total_bytes + size))
  done
done
base=$(url flood "")
# Connections opened and left silent, each holding one of the endpoint's places until its
# time-out.
silent=()
for _ in 1 2 3; do
  exec {fd}<>"/dev/tcp/127.0.0.1/${mport[flood]}"
  silent+=("$fd")
done
# Each curl asks for both pages ten times, on connections of their own; one status code a line.
hammer() {
  local urls=()
  for _ in $(seq 10); do urls+=(-o /dev/null "$base/metrics" -o /dev/null "$base/"); done
  while [[ ! -e $work/stop ]]; do
    curl -s -w '%{http_code}\n' --max-time 20 "${urls[@]}" || true
  done >>"$work/hammer$1.codes"
}
hammers=()
for h in 1 2 3 4 5 6; do
  : >"$work/hammer$h.codes"
  hammer "$h" &
  hammers+=($!)
  pids+=($!)
done
# The clients start once the flood is under way, and it lasts until they are all done.
answered() { cat "$work"/hammer*.codes | wc -l; }
for _ in $(seq 200); do
  (($(answered) >= 40)) && break
  sleep 0.05
done
before=$(answered)
((before >= 40)) || fail "the endpoint answered only $before requests before the uploads"
client_pids=()
began=$(date +%s%N)
for ((c = 0; c < clients; c++)); do
  "$kelt" 127.0.0.1 "${port[flood]}" "$work/trees/c$c" '*.*' "c$c" >"$work/client$c.out" 2>&1 &
  client_pids+=($!)
done
# A request head of 64 KiB, past what the endpoint reads.
filler=$(head -c 65536 /dev/zero | tr '\0' a)
oversized=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H "X-Filler: $filler" "$base/metrics" || true)
for ((c = 0; c < clients; c++)); do
  wait "${client_pids[$c]}" || fail "client $c exited with $?: $(cat "$work/client$c.out")"
done
took_ms=$((($(date +%s%N) - began) / 1000000))
echo "  every one of the $clients clients exited 0, after $took_ms ms"
during=$(($(answered) - before))
touch "$work/stop"
for p in "${hammers[@]}"; do wait "$p"; done
answers=$(answered)
others=$(cat "$work"/hammer*.codes | grep -vx 200 | sort | uniq -c | tr -s ' \n' ' ' || true)
echo "  $answers requests to /metrics and / answered, $during of them while the clients ran${others:+; not 200:$others}"
[[ -z $others ]] || fail "requests answered with other than 200 during the flood:$others"
echo "  the request with 64 KiB of header: $oversized"
[[ $oversized == 431 ]] || fail "the oversized request was answered with $oversized, not 431"

for ((c = 0; c < clients; c++)); do
  diff -r "$work/trees/c$c" "$work/root-flood/c$c$work/trees/c$c" >/dev/null ||
    fail "client $c: its tree is not stored byte for byte"
done
echo "  all $((clients * files)) files stored byte for byte"
wait_idle flood "$work/flood.txt"
echo "  the endpoint still answers:"
expect "$work/flood.txt" \
  kelt_recv_connections_accepted_total "$clients" \
  kelt_recv_files_stored_total $((clients * files)) \
  'kelt_recv_requests_total{type="name"}' $((clients * files)) \
  kelt_recv_stored_bytes_total "$total_bytes" \
  kelt_recv_received_bytes_total "$total_bytes" \
  kelt_recv_file_size_bytes_count $((clients * files)) \
  kelt_recv_file_size_bytes_sum "$total_bytes"
for fd in "${silent[@]}"; do
  timeout 20 cat <&"$fd" >/dev/null || fail "a silent connection to the endpoint was never closed"
  exec {fd}>&-
done
echo "  the endpoint closed the 3 silent connections"
wait_query "kelt_recv_files_stored_total{$(instance flood)}" $((clients * files))
wait_query "kelt_recv_stored_bytes_total{$(instance flood)}" "$total_bytes"

# ---- HTTP answers ----------------------------------------------------------------------------
section "HTTP answers of the endpoint"
# http METHOD PATH [BYTES]: the whole answer as sent, split into $work/head (its lines, without
# CR) and $work/body, from a plain connection that shows exactly what the endpoint sends. With
# BYTES, a header field of filler makes the request head that long.
http() {
  local fd filler=""
  local request="$1 $2 HTTP/1.1"$'\r\n'"Host: 127.0.0.1"$'\r\n'
  if (($# > 2)); then
    filler=$(head -c $(($3 - ${#request} - 14)) /dev/zero | tr '\0' f)
    request+="X-Filler: $filler"$'\r\n'
  fi
  request+=$'\r\n'
  exec {fd}<>"/dev/tcp/127.0.0.1/${mport[main]}"
  printf '%s' "$request" >&"$fd"
  timeout 10 cat <&"$fd" >"$work/answer" || fail "$1 $2: the endpoint did not close the connection"
  exec {fd}>&-
  local head_bytes
  head_bytes=$(LC_ALL=C awk 'BEGIN { RS = "\r\n\r\n" } { print length($0) + 4; exit }' "$work/answer")
  head -c "$head_bytes" "$work/answer" | tr -d '\r' >"$work/head"
  tail -c +$((head_bytes + 1)) "$work/answer" >"$work/body"
}
# method, path, status, a header line the answer must have (a regular expression)
cases=(
  "GET /metrics 200 ^Content-Type: text/plain; version=0\.0\.4"
  "HEAD /metrics 200 ^Content-Type: text/plain; version=0\.0\.4"
  "GET / 200 ^Content-Security-Policy: "
  "HEAD / 200 ^Content-Security-Policy: "
  "GET /metrics?x=1 200 ^Content-Type: text/plain"
  "GET /nope 404 ^Content-Type: "
  "GET /metrics/ 404 ^Content-Type: "
  "POST /metrics 405 ^Allow: GET, HEAD"
  "PUT / 405 ^Allow: GET, HEAD"
)
for case in "${cases[@]}"; do
  read -r method path status header <<<"$case"
  http "$method" "$path"
  read -r _ got _ <"$work/head"
  [[ $got == "$status" ]] || fail "$method $path: $(head -1 "$work/head"), not $status"
  grep -qi "$header" "$work/head" || fail "$method $path: no header $header in:"$'\n'"$(cat "$work/head")"
  length=$(sed -n 's/^Content-Length: \([0-9]*\)$/\1/ip' "$work/head")
  body=$(stat -c %s "$work/body")
  if [[ $method == HEAD ]]; then
    ((length > 0 && body == 0)) || fail "HEAD $path: Content-Length ${length:-none}, $body bytes of body"
  else
    [[ $length == "$body" ]] || fail "$method $path: Content-Length ${length:-none}, $body bytes of body"
  fi
  printf '  %-4s %-12s %s, %5s bytes of body  %s\n' "$method" "$path" "$got" "$body" \
    "$(grep -i "$header" "$work/head" | head -1 | cut -c1-60)"
done
# A request head of 8 KiB is answered; one byte more gets 431.
for case in "8192 200" "8193 431"; do
  read -r bytes status <<<"$case"
  http GET /metrics "$bytes"
  read -r _ got _ <"$work/head"
  [[ $got == "$status" ]] || fail "a request head of $bytes bytes: $(head -1 "$work/head"), not $status"
  echo "  a request head of $bytes bytes: $(head -1 "$work/head")"
done
http GET /metrics
grep -q '^kelt_recv_files_stored_total 4$' "$work/body" || fail "/metrics no longer answers as before"

# ---- The status page in a browser -------------------------------------------------------------
section "the status page in headless Chromium, with an upload held in progress"
mkdir -p "$work/few"
# One name is markup, which the page must show as text.
for name in alpha.txt beta.bin '<b>bold&co.txt'; do head -c 3000 /dev/urandom >"$work/few/$name"; done
"$kelt" 127.0.0.1 "${port[page]}" "$work/few" '*.*' few >"$work/kelt-page.out" 2>&1 ||
  fail "kelt to receiver page: $(cat "$work/kelt-page.out")"

# The held upload: name, info announcing 1 MiB, one data request of 1000 bytes, and then
# nothing, each request a 12-byte header (magic, code, length, little-endian) and its payload.
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
# request CODE: sends CODE with the payload on standard input and takes an ok reply.
request() {
  cat >"$work/payload"
  printf '%b' "$(le32 0x11223346)$(le32 "$1")$(le32 "$(stat -c %s "$work/payload")")" >&3
  cat "$work/payload" >&3
  reply=$(timeout 10 head -c 12 <&3 | od -An -tx1 | tr -d ' \n')
  [[ $reply == 463322110000000000000000 ]] || fail "request $1 held: the reply is '$reply', not ok"
}
exec 3<>"/dev/tcp/127.0.0.1/${port[page]}"
printf 'held\\in-progress.bin\x00' | request 100
printf '%b' "$(le32 1048576)$(le32 2021)$(le32 6)$(le32 15)$(le32 10)$(le32 20)$(le32 30)" | request 102
head -c 1000 /dev/zero | tr '\0' k | request 101
# The held connection's own address, from the kernel's table: the established connection whose
# remote port is the receiver's.
held_port=$(awk -v port="$(printf '%04X' "${port[page]}")" \
  '$4 == "01" && $3 == "0100007F:" port { split($2, local, ":"); print local[2] }' /proc/net/tcp)
[[ -n $held_port ]] || fail "the held connection is not in /proc/net/tcp"
held_client=127.0.0.1:$((16#$held_port))
echo "  held upload from $held_client: held/in-progress.bin, 1000 of 1048576 bytes"
scrape page "$work/page.txt"
# The totals hold what the open connection has counted so far.
expect "$work/page.txt" kelt_recv_connections_open 1 kelt_recv_files_in_progress 1 \
  kelt_recv_files_stored_total 3 'kelt_recv_requests_total{type="name"}' 4 \
  kelt_recv_received_bytes_total $((3 * 3000 + 1000))

browser() {
  local profile
  profile=$(mktemp -d "$work/chromium.XXXXXX")
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync "--user-data-dir=$profile")
  if [[ $(id -u) -eq 0 ]]; then flags+=(--no-sandbox); fi
  # Without the held connection, which must close when the test closes it.
  timeout 120 "$chromium" "${flags[@]}" "$@" 3>&-
}
page_url=$(url page /)
browser --screenshot="$work/status-page.png" --window-size=1200,900 "$page_url" \
  >"$work/chromium-shot.log" 2>&1 || fail "chromium --screenshot: $(tail -5 "$work/chromium-shot.log")"
[[ -s $work/status-page.png && $(head -c 4 "$work/status-page.png" | od -An -c | tr -d ' ') == '211PNG' ]] ||
  fail "chromium made no PNG screenshot"
browser --dump-dom "$page_url" >"$work/dom.html" 2>"$work/chromium-dom.log" ||
  fail "chromium --dump-dom: $(tail -5 "$work/chromium-dom.log")"
mkdir -p "$output_dir"
cp "$work/status-page.png" "$output_dir/status-page.png"
echo "  screenshot: $(cd "$output_dir" && pwd)/status-page.png ($(stat -c %s "$work/status-page.png") bytes)"

# The row of the held connection: its client, its file, the bytes so far and the size.
row=$(grep -F 'held/in-progress.bin' "$work/dom.html" || true)
[[ -n $row ]] || fail "the page does not show the file in progress:"$'\n'"$(cat "$work/dom.html")"
for cell in "$held_client" '>1000<' '>1048576<'; do
  grep -qF -- "$cell" <<<"$row" || fail "the row of the file in progress has no $cell: $row"
done
echo "  the page shows the file in progress, its client $held_client, 1000 of 1048576 bytes"
# The last files: the receiver's own lines of the three stored before, each on the page as
# text (the browser writes a text's &, < and > as references).
grep '^stored ' "$work/page.out" >"$work/page-stored.txt"
[[ $(wc -l <"$work/page-stored.txt") == 3 ]] || fail "receiver page stored: $(cat "$work/page.out")"
while IFS= read -r line; do
  text=$(sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' <<<"$line")
  grep -qF -- "$text" "$work/dom.html" || fail "the page does not show '$line'"
  echo "  the page shows: $line"
done <"$work/page-stored.txt"
if grep -q '<b>' "$work/dom.html"; then fail "a file name became markup on the page"; fi
grep -qF -- "$(sed -n 's/^settings: //p' "$work/page.out")" "$work/dom.html" ||
  fail "the page does not show the receiver's settings"
echo "  the page shows the receiver's settings line"

# The clients table: the roster's client that never came first, as missing; then this one,
# whose three files made a clean run.
rows=$(grep -o '<tr class="[a-z]*"><td>[^<]*</td>' "$work/dom.html" | sed 's/<tr class="\([a-z]*\)"><td>\([^<]*\)<.*/\1 \2/' |
  tr '\n' ',')
[[ $rows == "missing shop-missing,ok 127.0.0.1," ]] ||
  fail "the clients table has the rows '$rows', not shop-missing (missing) then 127.0.0.1:"$'\n'"$(cat "$work/dom.html")"
grep -qF '<h2 id="clients">Clients: 2, <span class="refused">1 missing</span></h2>' "$work/dom.html" ||
  fail "the clients table's heading does not count one missing"
echo "  the page's clients table: shop-missing missing first, then 127.0.0.1 ok"
curl -sS --fail --max-time 10 -D "$work/clients.head" -o "$work/clients.json" "$(url page /clients.json)" ||
  fail "GET /clients.json failed"
grep -qi '^content-type: application/json' "$work/clients.head" || fail "/clients.json is not sent as JSON"
rfc3339='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'
jq -e --arg t "$rfc3339" '
  (.clients | length) == 2
  and .clients[0] == {client: "shop-missing", last_connection: null, last_clean_run: null,
                      missing: true, last_failure: null, expected: true, period_seconds: 43200,
                      stored_files: null, stored_bytes: null, skipped_files: null}
  and .clients[1].client == "127.0.0.1" and .clients[1].missing == false
  and (.clients[1].last_connection | test($t)) and (.clients[1].last_clean_run | test($t))
  and .clients[1].stored_files == 3 and .clients[1].stored_bytes == 9000
  and .clients[1].period_seconds == 86400' "$work/clients.json" >/dev/null ||
  fail "/clients.json is not as expected: $(cat "$work/clients.json")"
echo "  /clients.json, read by jq: $(jq -c '[.clients[] | {client, missing, last_clean_run}]' "$work/clients.json")"
expect "$work/page.txt" 'kelt_recv_client_missing{client="shop-missing"}' 1 \
  'kelt_recv_client_missing{client="127.0.0.1"}' 0 \
  'kelt_recv_client_period_seconds{client="shop-missing"}' 43200

# Once the held client goes, its file is given up and counted as such.
exec 3>&-
wait_idle page "$work/page-after.txt"
expect "$work/page-after.txt" 'kelt_recv_files_discarded_total{reason="connection_closed"}' 1 \
  kelt_recv_received_bytes_total $((3 * 3000 + 1000)) kelt_recv_files_stored_total 3

echo
echo "metrics_test: every check passed"
