#!/usr/bin/env bash
# A client that is fast because it leaves work out must fail the bench: here a stand-in for kelt
# sends every data set but its last file, and run.sh must say so for every data set and exit 1.
#
#   wrong_client_test.sh TOOLS_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=$1
scratch=$(mktemp -d /tmp/kelt-bench-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Called as kelt is: ADDRESS PORT DIRECTORY MASK. The data set's list lies beside its directory.
cat >"$scratch/short_client" <<SCRIPT
#!/usr/bin/env bash
head -n -1 "\$3.list" >"$scratch/short.list"
exec "$tools/bench_yardstick" floor "\$2" "$scratch/short.list"
SCRIPT
chmod +x "$scratch/short_client"

bash "$here/run.sh" --quick --clients kelt --kelt "$scratch/short_client" --tools "$tools" \
  >"$scratch/out" 2>&1
status=$?
cat "$scratch/out"
if ((status != 1)); then
  echo "FAIL: run.sh exited $status for a client that leaves out files"
  exit 1
fi
for set in one big small medium; do
  if ! grep -q "^CHECK FAILED: $set, kelt, round 0: sink counted: " "$scratch/out"; then
    echo "FAIL: no failed check reported for data set $set"
    exit 1
  fi
done
echo "PASS: every data set caught the missing file"
