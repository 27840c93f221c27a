#!/usr/bin/env bash
# Builds both programs (native and the 32-bit Windows one) and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-packages.sh --all

cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DKELT_WERROR=ON
cmake --build build/windows -j "$jobs"

cmake -S . -B build/native -DKELT_WERROR=ON -DKELT_WINDOWS_BUILD_DIR="$PWD/build/windows"
cmake --build build/native -j "$jobs"

ctest --test-dir build/native -j "$jobs" --output-on-failure --timeout 1200

# Reliability: the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# end-to-end cases with kelt under valgrind, and each fuzzer for a bounded time.
bash scripts/sanitize.sh
KELT_NATIVE_BUILD=build/native bash scripts/valgrind.sh
bash scripts/fuzz.sh
