#!/usr/bin/env bash
# Makes the Debian package and the Windows .zip (scripts/package.sh) and checks them: the
# package's metadata and contents (the manuals and the documentation among them), lintian, and
# the .zip's files with their CRLF read-me.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "package_test: $*" >&2; exit 1; }
bash scripts/package.sh >/dev/null

deb=$(ls build/package/kelt_*.deb)
info=$(dpkg-deb --info "$deb")
for field in "Package: kelt" "Version: $(sed -n 's/^project(kelt VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" \
  "Architecture: amd64" "Section: net" "Maintainer: The kelt developers" "Depends: libc6"; do
  grep -q "^ $field" <<<"$info" || fail "$deb: no '$field' in its control file"
done
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/kelt ./usr/bin/kelt-recv ./usr/share/man/man1/kelt.1.gz \
  ./usr/share/man/man8/kelt-recv.8.gz ./usr/share/man/man5/kelt-recv.conf.5.gz \
  $(ls docs/*.md | sed 's|^|./usr/share/doc/kelt/|') ./lib/systemd/system/kelt-recv.service \
  ./etc/kelt-recv.conf ./usr/share/doc/kelt/copyright ./usr/share/doc/kelt/changelog.gz \
  ./usr/share/doc/kelt/examples/prometheus.yml ./usr/share/doc/kelt/examples/kelt-recv.rules.yml; do
  grep -qx -- "$path" <<<"$contents" || fail "$deb holds no $path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/kelt-recv.conf ||
  fail "/etc/kelt-recv.conf is not a conffile"
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/kelt-recv.service)
grep -q '^ExecStart=/usr/bin/kelt-recv --config /etc/kelt-recv.conf ' <<<"$unit" ||
  fail "the packaged unit runs no /usr/bin/kelt-recv with /etc/kelt-recv.conf"
for field in "Depends: .*libsystemd0"; do
  grep -q "^ $field" <<<"$info" || fail "$deb: no '$field' in its control file"
done
echo "$deb: control file and contents as expected"
if command -v lintian >/dev/null; then
  report=$(lintian --allow-root "$deb" 2>&1 || true)
  ! grep -q '^[EW]: ' <<<"$report" || fail "lintian: $report"
  echo "lintian: no error and no warning${report:+ (it said: $(tr '\n' ' ' <<<"$report"))}"
fi

zip=$(ls build/windows-package/kelt-*-windows-x86.zip)
listing=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[[ $listing == "LICENSE.txt README.txt kelt.exe " ]] || fail "$zip holds: $listing"
readme=$(unzip -p "$zip" README.txt)
lines=$(wc -l <<<"$readme")
crlf=$(grep -c $'\r$' <<<"$readme" || true)
[[ $lines -gt 5 && $lines -eq $crlf ]] || fail "README.txt: $crlf of $lines lines end in CRLF"
magic=$(unzip -p "$zip" kelt.exe | head -c 2 || true)
[[ $magic == MZ ]] || fail "kelt.exe is no Windows program"
echo "$zip: $listing; README.txt has CRLF line ends"
