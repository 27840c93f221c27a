#!/bin/sh
# Starts and stops the Wine that one test run uses, in the prefix $WINEPREFIX.
#   wine_prefix.sh start WINE WINESERVER LOG
#   wine_prefix.sh stop WINESERVER
#
# One Wine server serves the whole run. With its default persistence of a few seconds it would
# leave in any gap between two Wine programs, and a program that connects while it leaves ends
# with "wine client error:0: recvmsg: Connection reset by peer" before it runs at all.
set -u

case "$1" in
start)
  wine=$2
  server=$3
  log=$4
  # A server that a run cut short left in this prefix may be about to leave: it goes first.
  "$server" -k 2>/dev/null
  "$server" -w
  # The server needs its prefix to exist; wineboot fills an empty one.
  mkdir -p "$WINEPREFIX"
  # The server, and the system programs that wineboot starts, live until the stop: they write
  # to the log, never to the test's own output, which CTest waits to see closed.
  if ! "$server" -p >"$log" 2>&1 || ! "$wine" wineboot -i >>"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  ;;
stop)
  # The server may have left already (-k then fails); -w waits until it has gone.
  server=$2
  "$server" -k
  "$server" -w
  ;;
*)
  echo "usage: $0 start WINE WINESERVER LOG | stop WINESERVER" >&2
  exit 2
  ;;
esac
