#!/usr/bin/env bash
# Installs the Debian packages the project needs, when they are missing.
#   --build  what building and running kelt and kelt-recv natively needs
#   --all    that, plus the Windows cross build, Wine, and the test and fuzzing tools
set -euo pipefail

build_packages=(cmake make g++ libgtest-dev googletest pkg-config libsystemd-dev libsqlite3-dev)
all_packages=("${build_packages[@]}" clang-format g++-mingw-w64-i686 wine wine32:i386 wine64
  clang libclang-rt-14-dev llvm valgrind util-linux file procps strace rsync
  mandoc bsdextrautils haproxy lintian systemd unzip dpkg-dev prometheus chromium curl jq openssl stunnel4
  iproute2 iputils-ping vde-switch vde-wirefilter)

case "${1:---all}" in
  --build) wanted=("${build_packages[@]}") ;;
  --all) wanted=("${all_packages[@]}") ;;
  *) echo "usage: $0 [--build|--all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
