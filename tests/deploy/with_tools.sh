#!/usr/bin/env bash
# Runs a deploy test that needs programs found when the build was configured, or reports it
# skipped (exit 77, which CTest counts as a skip) with a line naming each one that is missing.
#   with_tools.sh NAME=PATH... -- COMMAND [ARGUMENTS...]
# A PATH that is empty, ends in -NOTFOUND or is no executable is missing. Each directory of a
# found program goes first on PATH, so that the test runs the very programs the build found.
set -euo pipefail
missing=()
directories=""
while [[ $# -gt 0 && $1 != -- ]]; do
  name=${1%%=*}
  path=${1#*=}
  if [[ -z $path || $path == *-NOTFOUND || ! -x $path ]]; then
    missing+=("$name")
  else
    directories+=$(dirname "$path"):
  fi
  shift
done
[[ $# -gt 0 ]] && shift
if [[ ${#missing[@]} -gt 0 ]]; then
  for name in "${missing[@]}"; do
    echo "skipped: $name is not installed (scripts/install-packages.sh --all, or set its path in the CMake cache)"
  done
  exit 77
fi
PATH=$directories$PATH exec "$@"
