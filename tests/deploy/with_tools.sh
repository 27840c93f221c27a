#!/usr/bin/env bash
# Runs a deploy test that needs programs found when the build was configured, or reports it
# skipped (exit 77, which CTest counts as a skip) with a line naming each one that is missing.
#   with_tools.sh NAME=PATH... -- COMMAND [ARGUMENTS...]
# A PATH that is empty, ends in -NOTFOUND or is no executable is missing. Each directory of a
# found program goes first on PATH, so that the test runs the very programs the build found.
set -euo pipefail
missing=()
declare -A paths
directories=""
while [[ $# -gt 0 && $1 != -- ]]; do
  name=${1%%=*}
  path=${1#*=}
  paths[$name]=$path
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
    echo "skipped: $name is missing (configured as ${paths[$name]:-nothing}; scripts/install-packages.sh --all installs it)"
  done
  exit 77
fi
PATH=$directories$PATH exec "$@"
