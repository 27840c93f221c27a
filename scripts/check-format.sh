#!/usr/bin/env bash
# Fails when a C++ file of the project does not keep the layout of .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(find front transport transfer platform receiver tests bench fuzz -name '*.cpp' -o -name '*.h' 2>/dev/null | sort)
clang-format --dry-run -Werror $files
