# shellcheck shell=bash
# Sourced by the scripts that start processes in the background and end them at their clean-up.

# end_children [-SIGNAL] PID...: sends SIGNAL (TERM unless given, then CONT, so that a stopped
# one takes it) to each PID that is still a child of this shell, and waits for each. A pid whose
# process has ended may since have been given to another process of the machine (pids come round
# again quickly on a busy one), and that one is left alone.
end_children() {
  local signal=TERM pid stat ppid
  if [[ ${1:-} == -* ]]; then
    signal=${1#-}
    shift
  fi
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # past the command name, which may hold anything
    read -r _ ppid _ <<<"$stat"
    [[ $ppid == "$$" ]] || continue
    kill "-$signal" "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
  return 0
}
