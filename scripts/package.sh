#!/usr/bin/env bash
# Makes the packages, each from a release tree of its own:
#   build/package/kelt_VERSION_ARCH.deb                 the Linux build (kelt, kelt-recv,
#                                                       manuals kelt(1), kelt-recv(8) and
#                                                       kelt-recv.conf(5), docs, systemd unit
#                                                       and settings)
#   build/windows-package/kelt-VERSION-windows-x86.zip  kelt.exe with a read-me
# Options: --deb or --zip for one of them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
what=${1:-all}

if [[ $what == all || $what == --deb ]]; then
  cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKELT_BUILD_TESTS=OFF -DKELT_DEBIAN_LAYOUT=ON >/dev/null
  cmake --build build/package -j "$jobs" >/dev/null
  (cd build/package && cpack >/dev/null)
  ls build/package/*.deb
fi
if [[ $what == all || $what == --zip ]]; then
  cmake -S . -B build/windows-package -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKELT_BUILD_TESTS=OFF >/dev/null
  cmake --build build/windows-package -j "$jobs" >/dev/null
  (cd build/windows-package && cpack >/dev/null)
  ls build/windows-package/*.zip
fi
