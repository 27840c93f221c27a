# shellcheck shell=bash
# Sourced by the scripts that start a server on a free port and must learn which it took.

# port_of FILE [LINE [WHAT]]: the port a server printed as "WHAT on ADDR:PORT" on line LINE of
# FILE (line 1 and "listening" unless given), waited for up to 10 s; prints nothing and returns 1
# when none comes. The caller creates FILE before starting the server, so that a job that starts
# late is still read from its first line.
port_of() {
  local file=$1 line=${2:-1} what=${3:-listening} port
  for _ in $(seq 200); do
    port=$(sed -n "${line}s/^$what on [0-9.]*:\\([0-9]*\\)\$/\\1/p" "$file" 2>/dev/null)
    [[ -n $port ]] && { echo "$port"; return 0; }
    sleep 0.05
  done
  return 1
}

# port_candidate: a random loopback port below the kernel's range for ports it picks by itself
# (outgoing connections, port 0), so that a server that stops and starts again on it finds it
# free, unless another one chose the same candidate meanwhile; the caller tries another if taken.
port_candidate() {
  local low _
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 12002)) || low=32768
  echo $((low - 12000 + RANDOM % 11999))
}
