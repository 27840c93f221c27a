#!/usr/bin/env bash
# The main job, start to end: build kelt and kelt-recv, start the receiver on 127.0.0.1 with a
# fresh root, upload a sample tree, show what was stored, upload again to show that nothing
# unchanged is sent twice, read the receiver's counts from its metrics endpoint, and stop it.
# Exits 0 only when every step went as expected.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh --build

build=build/demo
mkdir -p "$build"
build_log=$build/demo-build.log
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j "$(nproc)" --target kelt kelt-recv; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "demo: FAILED: the build failed" >&2
  exit 1
fi
kelt=$PWD/$build/kelt
receiver=$PWD/$build/receiver/kelt-recv

work=$(mktemp -d "${TMPDIR:-/tmp}/kelt-demo.XXXXXX")
receiver_pid=
cleanup() {
  if [[ -n $receiver_pid ]] && kill -0 "$receiver_pid" 2>/dev/null; then
    kill -TERM "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "demo: FAILED: $*" >&2
  if [[ -s $work/receiver.err ]]; then
    echo "demo: receiver's standard error:" >&2
    cat "$work/receiver.err" >&2
  fi
  exit 1
}

# Waits (at most 10 s) until the receiver's output has at least $1 lines matching $2.
wait_for_lines() {
  local tries=0
  until [[ $(grep -c -e "$2" "$work/receiver.out" || true) -ge $1 ]]; do
    tries=$((tries + 1))
    [[ $tries -le 100 ]] || fail "the receiver did not print $1 line(s) matching '$2'"
    sleep 0.1
  done
}

# The sample tree: nested directories, an empty file, a file of exactly one chunk and one of a
# chunk and a byte, binary content and a non-ASCII name.
sample=$work/sample
mkdir -p "$sample/docs/drafts" "$sample/data"
printf 'kelt demo\n' >"$sample/readme.txt"
printf 'first draft\n' >"$sample/docs/drafts/draft1.txt"
printf 'notes\n' >"$sample/docs/notes.txt"
: >"$sample/docs/empty.txt"
head -c 61440 /dev/urandom >"$sample/data/chunk.bin"
head -c 61441 /dev/urandom >"$sample/data/chunk_and_a_byte.bin"
printf 'caf\xc3\xa9\n' >"$sample/docs/caf$(printf '\xc3\xa9').txt"
files=$(find "$sample" -type f | wc -l)

root=$work/root
"$receiver" --listen 127.0.0.1 --port 0 --root "$root" --summary --metrics 127.0.0.1:0 \
  >"$work/receiver.out" 2>"$work/receiver.err" &
receiver_pid=$!
wait_for_lines 1 '^listening on '
port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/receiver.out")
[[ -n $port ]] || fail "no port in: $(head -n 1 "$work/receiver.out")"
metrics_port=$(sed -n '2s/^metrics on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/receiver.out")
[[ -n $metrics_port ]] || fail "no metrics port in: $(sed -n 2p "$work/receiver.out")"
echo "== kelt-recv: $(head -n 1 "$work/receiver.out"), root $root"
echo "   status page http://127.0.0.1:$metrics_port/, metrics http://127.0.0.1:$metrics_port/metrics"

echo "== first upload: kelt 127.0.0.1 $port $sample '*.*' in"
LC_ALL=C.UTF-8 "$kelt" 127.0.0.1 "$port" "$sample" '*.*' in >"$work/kelt1.out" ||
  fail "kelt exited with $?: $(cat "$work/kelt1.out")"
[[ ! -s $work/kelt1.out ]] || fail "kelt printed: $(cat "$work/kelt1.out")"
wait_for_lines 1 '^connection 1 from '
grep -e '^stored ' -e '^connection 1 from ' "$work/receiver.out"

echo "== what the receiver stored (bytes, path):"
(cd "$root" && find . -path ./.kelt-recv -prune -o -type f -printf '%10s  %P\n' | sort -k2)
stored=$root/in${sample}
(cd "$sample" && find . -type f) | while read -r file; do
  cmp -s "$sample/$file" "$stored/$file" || fail "$stored/$file differs from $sample/$file"
done
[[ $(grep -c '^stored ' "$work/receiver.out") -eq $files ]] || fail "not every file was stored"

echo "== second upload of the unchanged tree"
LC_ALL=C.UTF-8 "$kelt" 127.0.0.1 "$port" "$sample" '*.*' in >"$work/kelt2.out" ||
  fail "kelt exited with $?: $(cat "$work/kelt2.out")"
wait_for_lines 1 '^connection 2 from '
grep -e '^skipped ' -e '^connection 2 from ' "$work/receiver.out"
[[ $(grep -c '^skipped ' "$work/receiver.out") -eq $files ]] || fail "not every file was skipped"
grep -q '^connection 2 from .* data=0 ' "$work/receiver.out" || fail "data was sent again"

echo "== what the receiver counted (GET /metrics)"
exec 3<>"/dev/tcp/127.0.0.1/$metrics_port"
printf 'GET /metrics HTTP/1.0\r\n\r\n' >&3
cat <&3 >"$work/metrics.txt"
exec 3<&-
grep -E '^kelt_recv_(files_(stored|skipped)|stored_bytes|connections_accepted)_total ' "$work/metrics.txt"
grep -qx "kelt_recv_files_stored_total $files" "$work/metrics.txt" || fail "metrics count other stored files"
grep -qx "kelt_recv_files_skipped_total $files" "$work/metrics.txt" || fail "metrics count other skipped files"

echo "== stopping kelt-recv"
kill -TERM "$receiver_pid"
status=0
wait "$receiver_pid" || status=$?
receiver_pid=
[[ $status -eq 0 ]] || fail "kelt-recv exited with $status"
[[ ! -s $work/receiver.err ]] || fail "kelt-recv reported errors"
echo "demo: OK ($files files stored, then all $files skipped)"
