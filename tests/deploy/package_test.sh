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
  ./lib/systemd/system/kelt-recv@.service ./usr/lib/sysusers.d/kelt-recv.conf \
  ./usr/share/doc/kelt/examples/kelt-ca ./usr/share/doc/kelt/examples/kelt-ca-crl.timer \
  ./etc/kelt-recv.conf ./usr/share/doc/kelt/copyright ./usr/share/doc/kelt/changelog.gz \
  ./usr/share/doc/kelt/examples/prometheus.yml ./usr/share/doc/kelt/examples/kelt-recv.rules.yml; do
  grep -qx -- "$path" <<<"$contents" || fail "$deb holds no $path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/kelt-recv.conf ||
  fail "/etc/kelt-recv.conf is not a conffile"
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./lib/systemd/system/kelt-recv.service)
grep -qx 'ExecStart=/usr/bin/kelt-recv --config /etc/kelt-recv.conf' <<<"$unit" ||
  fail "the packaged unit runs no /usr/bin/kelt-recv with /etc/kelt-recv.conf"
for field in "Depends: .*libsystemd0" "Depends: .*libsqlite3-0"; do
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
[[ $listing == "LICENSE.txt README.txt kelt.exe kelt.txt nightly-upload.cmd stunnel-kelt.conf " ]] ||
  fail "$zip holds: $listing"
# Every text file in the form Windows tools show: CRLF line ends.
for file in README.txt LICENSE.txt kelt.txt nightly-upload.cmd stunnel-kelt.conf; do
  text=$(unzip -p "$zip" "$file")
  lines=$(wc -l <<<"$text")
  crlf=$(grep -c $'\r$' <<<"$text" || true)
  [[ $lines -gt 5 && $lines -eq $crlf ]] || fail "$file: $crlf of $lines lines end in CRLF"
done
readme=$(unzip -p "$zip" README.txt | tr -d '\r')
# The read-me points to what the kit holds, never to a web address, and has the steps offline.
! grep -qi 'https\?://' <<<"$readme" || fail "README.txt points to an address: $(grep -i 'https\?://' <<<"$readme")"
for text in kelt.txt nightly-upload.cmd stunnel-kelt.conf "stunnel.exe -install" \
  "Every run fails at its first file" "stunnel's log"; do
  grep -qF "$text" <<<"$readme" || fail "README.txt does not mention '$text'"
done
manual=$(unzip -p "$zip" kelt.txt | tr -d '\r')
grep -qx 'EXIT STATUS' <<<"$manual" && grep -qx 'DIAGNOSTICS' <<<"$manual" ||
  fail "kelt.txt lacks the exit status or the messages"
script=$(unzip -p "$zip" nightly-upload.cmd | tr -d '\r')
grep -q '^if errorlevel 1 ' <<<"$script" && grep -q '>> "%LOG%"' <<<"$script" ||
  fail "nightly-upload.cmd does not test ERRORLEVEL and log"
stunnel=$(unzip -p "$zip" stunnel-kelt.conf | tr -d '\r')
grep -qx 'cert = machine.crt' <<<"$stunnel" && grep -qx 'key = machine.key' <<<"$stunnel" &&
  grep -qx 'CAfile = ca.crt' <<<"$stunnel" && ! grep -q '^foreground' <<<"$stunnel" ||
  fail "stunnel-kelt.conf is not in the Windows form: $stunnel"
magic=$(unzip -p "$zip" kelt.exe | head -c 2 || true)
[[ $magic == MZ ]] || fail "kelt.exe is no Windows program"
echo "$zip: $listing; every text file with CRLF line ends, no web address"
