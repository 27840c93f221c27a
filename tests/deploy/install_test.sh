#!/usr/bin/env bash
# Installs the native build into a staging directory (DESTDIR) and checks what landed there: the
# programs run from it and move a file, the manuals lint clean and list the options the program
# has, the documentation names no option or setting the program lacks, and the systemd unit
# verifies, with its exposure score shown.
#   install_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/port_of.sh"
build=$1
stage=$(mktemp -d /tmp/kelt-install.XXXXXX)
receiver_pid=""
cleanup() {
  [[ -z $receiver_pid ]] || kill $receiver_pid 2>/dev/null || true
  rm -rf "$stage"
}
trap cleanup EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

DESTDIR=$stage/root cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
top=$stage/root$prefix
unit_dir=$(sed -n 's/^KELT_SYSTEMD_UNIT_DIR:PATH=//p' "$build/CMakeCache.txt")
config_dir=$(sed -n 's/^KELT_CONFIG_DIR:PATH=//p' "$build/CMakeCache.txt")
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
doc_pages=$(cd "$source_dir" && ls docs/*.md)
for file in bin/kelt bin/kelt-recv share/man/man1/kelt.1 share/man/man8/kelt-recv.8 \
  share/man/man5/kelt-recv.conf.5 $(sed 's|^|share/doc/kelt/|' <<<"$doc_pages") \
  share/doc/kelt/README.md share/doc/kelt/LICENSE share/doc/kelt/examples/prometheus.yml \
  share/doc/kelt/examples/kelt-recv.rules.yml share/doc/kelt/examples/haproxy.cfg \
  share/doc/kelt/examples/haproxy-tls.cfg share/doc/kelt/examples/stunnel-kelt.conf \
  share/doc/kelt/examples/kelt-ca.cnf; do
  [[ -f $top/$file ]] || fail "not installed: $prefix/$file"
done
unit=$stage/root$unit_dir/kelt-recv.service
[[ -f $unit ]] || fail "not installed: $unit_dir/kelt-recv.service"
config=$stage/root$config_dir/kelt-recv.conf
[[ -f $config ]] || fail "not installed: $config_dir/kelt-recv.conf"
echo "installed under $prefix: $(cd "$stage/root" && find . -type f | sort | tr '\n' ' ')"

# ---- The installed programs at work --------------------------------------------------------
"$top/bin/kelt-recv" --version | grep -qx "kelt-recv [0-9.]*" || fail "kelt-recv --version"
mkdir -p "$stage/data/sub"
printf 'hello\n' >"$stage/data/sub/a.txt"
: >"$stage/receiver.out"  # there before the poll below reads it, however late the job starts
# With the settings file as installed: it reads, and the command line's port and root win.
"$top/bin/kelt-recv" --config "$config" --port 0 --root "$stage/store" >"$stage/receiver.out" 2>&1 &
receiver_pid=$!
port=$(port_of "$stage/receiver.out") ||
  fail "the installed kelt-recv did not start: $(cat "$stage/receiver.out")"
grep -q "^settings: root=$stage/store .* config=$config command-line-overrides=port,root$" \
  "$stage/receiver.out" || fail "the settings line does not name the overrides: $(cat "$stage/receiver.out")"
"$top/bin/kelt" 127.0.0.1 "$port" "$stage/data" '*.txt' in >"$stage/kelt.out" ||
  fail "the installed kelt failed: $(cat "$stage/kelt.out")"
[[ ! -s $stage/kelt.out ]] || fail "kelt printed: $(cat "$stage/kelt.out")"
cmp -s "$stage/data/sub/a.txt" "$stage/store/in$stage/data/sub/a.txt" || fail "the file was not stored"
kill -TERM "$receiver_pid"
wait "$receiver_pid" || fail "kelt-recv did not stop cleanly"
receiver_pid=""
echo "the installed kelt uploaded a file to the installed kelt-recv"

# ---- Manuals -------------------------------------------------------------------------------
manuals=("$top/share/man/man1/kelt.1" "$top/share/man/man8/kelt-recv.8"
  "$top/share/man/man5/kelt-recv.conf.5")
for page in "${manuals[@]}"; do
  report=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc: $report"
  [[ -z $report ]] || fail "mandoc: $report"
done
echo "manuals: mandoc -T lint -W warning reports nothing"
options_of_help=$("$top/bin/kelt-recv" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
options_of_manual=$(grep -o 'Fl \\-[a-z][a-z-]*' "$top/share/man/man8/kelt-recv.8" |
  sed 's/^Fl \\-/--/' | sort -u)
[[ $options_of_help == "$options_of_manual" ]] ||
  fail "kelt-recv --help and kelt-recv(8) list other options:"$'\n'"$(diff <(echo "$options_of_help") <(echo "$options_of_manual"))"
echo "kelt-recv --help and kelt-recv(8) list the same $(wc -l <<<"$options_of_help") options"

# Every option the other manual, the documentation and the settings file name is one the program
# has; a setting is an option without its dashes, --config, --help and --version excepted.
settings_of_help=$(sed -n 's/^--//p' <<<"$options_of_help" | grep -vx 'config\|help\|version')
unknown=""
check_named() {  # check_named WHERE: the options and settings on standard input
  local name
  while read -r name; do
    [[ -n $name ]] || continue
    if [[ $name == --* ]]; then
      grep -qx -- "$name" <<<"$options_of_help" || unknown+="$1: $name"$'\n'
    else
      grep -qx -- "$name" <<<"$settings_of_help" || unknown+="$1: $name ="$'\n'
    fi
  done
}
conf_page=$top/share/man/man5/kelt-recv.conf.5
# Read from here documents, not pipes, so that what check_named finds outlives it.
check_named "kelt-recv.conf(5)" <<<"$(
  grep -o 'Fl \\-[a-z][a-z-]*' "$conf_page" | sed 's/^Fl \\-/--/'
  sed -n '/^\.Bd -literal/,/^\.Ed/s/^#\{0,1\} *\([a-z][a-z-]*\) = .*/\1/p' "$conf_page"
)"
check_named "$config_dir/kelt-recv.conf" <<<"$(sed -n 's/^#\{0,1\}\([a-z][a-z-]*\) = .*/\1/p' "$config")"
named=0
for page in share/doc/kelt/README.md $(sed 's|^|share/doc/kelt/|' <<<"$doc_pages"); do
  names=$(perl "$source_dir/tests/deploy/doc_options.pl" "$top/$page")
  check_named "$page" <<<"$names"
  named=$((named + $(grep -c . <<<"$names" || true)))
done
[[ -z $unknown ]] || fail "named but not among kelt-recv --help's options:"$'\n'"$unknown"
echo "kelt-recv.conf(5), the settings file, the README and docs/ name only options kelt-recv has ($named names in the pages)"

# ---- The service units ---------------------------------------------------------------------
# These machines do not boot systemd: the units are verified and scored, not started, and their
# command lines are run by hand. They are checked as installed, with their program where the
# staging directory holds it.
template=$stage/root$unit_dir/kelt-recv@.service
[[ -f $template ]] || fail "not installed: $unit_dir/kelt-recv@.service"
sysusers=$top/lib/sysusers.d/kelt-recv.conf
[[ -f $sysusers ]] || fail "not installed: $prefix/lib/sysusers.d/kelt-recv.conf"
units=$stage/units
mkdir -p "$units"
for file in "$unit" "$template"; do
  sed "s|$prefix/bin/kelt-recv|$top/bin/kelt-recv|g" "$file" >"$units/$(basename "$file")"
done
checked=$units/kelt-recv.service
# The unit obeys its settings file: it gives nothing else, and checks the file before a reload.
exec_lines=$(grep '^Exec' "$checked")
[[ $exec_lines == "ExecStart=$top/bin/kelt-recv --config $config_dir/kelt-recv.conf
ExecReload=$top/bin/kelt-recv --config $config_dir/kelt-recv.conf --check
ExecReload=/bin/kill -HUP \$MAINPID" ]] || fail "the unit runs, on start and reload:"$'\n'"$exec_lines"
grep -q '^Type=notify$' "$checked" || fail "the unit is not Type=notify"
# The user and group the units run as are the ones sysusers.d makes; the group reads the tree.
grep -qx 'User=kelt-recv' "$checked" && grep -qx 'Group=kelt' "$checked" &&
  grep -qx 'UMask=0027' "$checked" || fail "the unit does not run as kelt-recv:kelt with UMask=0027"
grep -q '^g kelt -$' "$sysusers" && grep -q '^u kelt-recv -:kelt ' "$sysusers" ||
  fail "sysusers.d/kelt-recv.conf makes no kelt-recv in the group kelt"
# systemd must wait out the drain before it kills: longer than the longest drain time-out.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$checked")
drain=$(sed -n 's/^#\?drain-timeout = \([0-9]*\)$/\1/p' "$config")
[[ -n $stop && -n $drain ]] && ((stop > drain)) ||
  fail "TimeoutStopSec=${stop:-?}s does not exceed the drain time-out of ${drain:-?} s"
# The drop-in that docs/running-kelt-recv.md gives for storing elsewhere, as systemctl edit
# would put it.
drop_in=$(sed -n '/^    # systemctl edit kelt-recv: storing in \/srv\/kelt$/,/^$/s/^    //p' \
  "$source_dir/docs/running-kelt-recv.md" | grep -v '^#')
grep -qx 'ReadWritePaths=/srv/kelt' <<<"$drop_in" ||
  fail "docs/running-kelt-recv.md shows no drop-in for storing in /srv/kelt"
mkdir -p "$units/kelt-recv.service.d"
printf '%s\n' "$drop_in" >"$units/kelt-recv.service.d/override.conf"
for name in kelt-recv.service kelt-recv@a.service; do
  report=$(MANPATH=$top/share/man SYSTEMD_UNIT_PATH=$units: systemd-analyze verify "$name" 2>&1) ||
    fail "systemd-analyze verify $name: $report"
  [[ -z $report ]] || fail "systemd-analyze verify $name: $report"
  security=$(SYSTEMD_UNIT_PATH=$units: systemd-analyze security --offline=yes "$name" 2>&1)
  score=$(sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p" <<<"$security")
  [[ -n $score ]] || fail "no exposure score for $name: $security"
  echo "$name: systemd-analyze verify: clean; security --offline=yes: exposure $score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score of $name is over 2.0"
done
echo "the drop-in for storing in /srv/kelt verifies with the unit"

# Two instances of the template, started by hand with the command lines their units would run
# (their settings files in place of /etc/kelt-recv/NAME.conf) and the unit's UMask, storing to
# one root: each stores what it is sent, and the tree is the group's to read, no one else's.
umask_of_unit=$(sed -n 's/^UMask=//p' "$units/kelt-recv@.service")
shared=$stage/shared
mkdir -p "$stage/etc-instances"
declare -A instance_pid instance_port
for name in a b; do
  printf 'port = 0\nroot = %s\n' "$shared" >"$stage/etc-instances/$name.conf"
  command_line=$(sed -n "s/^ExecStart=//p" "$units/kelt-recv@.service" |
    sed "s|$config_dir/kelt-recv/%i.conf|$stage/etc-instances/$name.conf|")
  check_line=$(sed -n "s/^ExecReload=\(.*--check\)$/\1/p" "$units/kelt-recv@.service" |
    sed "s|$config_dir/kelt-recv/%i.conf|$stage/etc-instances/$name.conf|")
  $check_line >"$stage/check-$name.out" || fail "instance $name's reload check: $(cat "$stage/check-$name.out")"
  : >"$stage/instance-$name.out"
  (umask "$umask_of_unit" && exec $command_line) >"$stage/instance-$name.out" 2>&1 &
  instance_pid[$name]=$!
  [[ -n $receiver_pid ]] && receiver_pid+=" "
  receiver_pid+=${instance_pid[$name]}
  instance_port[$name]=$(port_of "$stage/instance-$name.out") ||
    fail "instance $name did not start: $(cat "$stage/instance-$name.out")"
done
for name in a b; do
  "$top/bin/kelt" 127.0.0.1 "${instance_port[$name]}" "$stage/data" '*.txt' "$name" \
    >"$stage/kelt.out" || fail "kelt to instance $name failed: $(cat "$stage/kelt.out")"
  cmp -s "$stage/data/sub/a.txt" "$shared/$name$stage/data/sub/a.txt" ||
    fail "instance $name did not store the file"
done
for name in a b; do
  kill -TERM "${instance_pid[$name]}"
  wait "${instance_pid[$name]}" || fail "instance $name did not stop cleanly"
done
receiver_pid=""
modes=$(find "$shared/a" "$shared/b" -printf '%y %m\n' | sort -u | tr '\n' ' ')
[[ $modes == "d 750 f 640 " ]] || fail "the stored tree has modes: $modes"
echo "two instances of kelt-recv@.service stored to one root; the tree: folders 0750, files 0640"
