# Shared by the bench's drivers: the data sets, the choice of CPU and the figures of a series of
# runs.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/port_of.sh"

# build_release NAME TARGET...: unless `build` names a build already, the release build of the
# targets in build/bench below the source tree (`root`), its output in NAME-build.log there.
build_release() {
  local name=$1
  shift
  [[ -z $build ]] || return 0
  build=$root/build/bench
  echo "building release binaries in $build ..."
  mkdir -p "$build"
  { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$build" -j 3 --target "$@"; } \
    >"$build/$name-build.log" 2>&1 || { tail -50 "$build/$name-build.log"; exit 1; }
}

# define_sets QUICK: the data sets in `sets`, each name|label|files|directories|bytes per file.
# The first, of one small file, is the memory baseline.
define_sets() {
  if (($1)); then
    sets=("one|one file of 1 KiB|1|0|1024"
      "big|one file of 64 MiB|1|0|$((64 << 20))"
      "small|2,000 files of 1 KiB in 20 dirs|2000|20|1024"
      "medium|50 files of 1 MiB|50|0|$((1 << 20))")
  else
    sets=("one|one file of 1 KiB|1|0|1024"
      "big|one file of 1 GiB|1|0|$((1 << 30))"
      "small|20,000 files of 1 KiB in 100 dirs|20000|100|1024"
      "medium|500 files of 1 MiB|500|0|$((1 << 20))")
  fi
}

# quiet_cpus: the CPUs this process may use, those that serve the fewest device interrupts first
# (the higher numbered of equals first): a disk or network interrupt on the bench's CPU lands in
# the middle of a run.
allowed=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
allowed_cpus=()
for part in ${allowed//,/ }; do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do allowed_cpus+=("$c"); done
  else
    allowed_cpus+=("$part")
  fi
done
quiet_cpus=($(awk -v allowed="${allowed_cpus[*]}" '
  NR == 1 { cpus = NF; next }
  $1 ~ /^[0-9]+:$/ { for (i = 2; i <= cpus + 1; i++) count[i - 2] += $i }
  END { n = split(allowed, list, " "); for (k = 1; k <= n; k++) print count[list[k]] + 0, list[k] }
  ' /proc/interrupts | sort -k1,1n -k2,2nr | awk '{print $2}'))

# Each reads the space-separated figures of one client on one data set.
sorted() { tr ' ' '\n' | awk 'NF' | sort -g; }
median() { sorted | awk '{v[NR] = $1} END {
  if (NR == 0) print ""; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sorted | awk '{v[NR] = $1} END {
  if (NR == 0) print ""; else { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "%.1f", 100 * (v[NR] - v[1]) / m } }'; }
maximum() { sorted | awk 'END { print $1 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "-"; else printf "%.3f", a / b }'; }


# The figures of every measured run and the count of failed checks; with $log set, every
# measured run is also written there, one line each.
failures=0
declare -A run_times rss

# record_run SET CLIENT ROUND SECONDS PEAK PROBLEM: a failed check is reported and counted; a
# good run's figures are kept, unless it is the warm-up round 0.
record_run() {
  local set=$1 client=$2 round=$3 seconds=$4 peak=$5 problem=$6
  if [[ -n $problem ]]; then
    echo "CHECK FAILED: $set, $client, round $round: $problem"
    failures=$((failures + 1))
  elif ((round > 0)); then
    run_times[$set,$client]+="$seconds "
    rss[$set,$client]+="$peak "
    [[ -z ${log:-} ]] || echo "$set $client $round $seconds $peak" >>"$log"
  fi
}

# write_rsyncd_conf ADDRESS PORT WORK: an rsync daemon's configuration in WORK/rsyncd.conf, its
# pid and log files there too, with one writable module "dest" at WORK/rsync.
write_rsyncd_conf() {
  cat >"$3/rsyncd.conf" <<EOF
address = $1
port = $2
use chroot = no
pid file = $3/rsyncd.pid
log file = $3/rsyncd.log
[dest]
  path = $3/rsync
  read only = no
  uid = $(id -u)
  gid = $(id -g)
EOF
}
