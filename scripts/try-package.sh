#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Installs the package with apt-get as a shop installs it, on a machine or
# in a root that is there to be changed (scripts/release-root.sh's), then
# starts the installed printer application by hand on a free port of
# 127.0.0.1 with a state folder of its own, adds a TR80 on the installed
# virtual printer, prints a PDF receipt on it and checks that the receipt
# printed without an error and that the log's lines keep their numbers; then removes the
# package again with everything it installed.
#
# Usage: scripts/try-package.sh DEB
set -euo pipefail
[ $# -eq 1 ] || { echo "Usage: scripts/try-package.sh DEB" >&2; exit 2; }
deb=$(realpath "$1")
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/scripts/packages.sh"
work=$(mktemp -d)
pids=()
finish() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ $status -eq 0 ] || { echo "--- the application's log:"; tail -n 40 "$work/app.log" 2>/dev/null; } >&2
  apt_get purge -y -qq --autoremove tarkel-receipt-driver >/dev/null 2>&1 || true
  rm -rf "$work"
  exit $status
}
trap finish EXIT

echo "Installing $(basename "$deb") with apt-get"
apt_get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg-query -W -f='Installed ${Package} ${Version}\n' tarkel-receipt-driver

# A port of 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for port in $(shuf -i 20000-60000 -n 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  return 1
}
# Waits up to SECONDS for the command to succeed.
wait_for() {
  local seconds=$1
  shift
  local end=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

printer_port=$(free_port)
tarkel-virtual-printer --listen "127.0.0.1:$printer_port" --web "127.0.0.1:$(free_port)" --out "$work/printed" \
  >"$work/printer.log" 2>&1 &
pids+=($!)
export SNAP_COMMON=$work/state
tarkel-printer-app server -o "server-port=$(free_port)" -o listen-hostname=127.0.0.1 -o log-file=- \
  -o config-file=/dev/null 2>"$work/app.log" &
pids+=($!)
wait_for 20 test -S "$work/state/tarkel-printer-app.sock" || { echo "try-package.sh: the application did not start" >&2; exit 1; }
tarkel-printer-app add -d receipt -m tarkel_tr80 -v "socket://127.0.0.1:$printer_port"
tarkel-printer-app submit -d receipt "$top/examples/receipt.pdf"
# The printer application keeps its connection to a network printer while
# it runs, and the virtual printer writes the job once the connection ends:
# the server is stopped once the job has completed.
completed() { grep -q '\[Job 1\] Completed' "$work/app.log"; }
wait_for 60 completed || { echo "try-package.sh: the job did not complete" >&2; exit 1; }
kill "${pids[1]}"
# The virtual printer's line for the job: its bytes, its paper and any
# error it found in them.
received() { grep -q '^tarkel-virtual-printer: job 0001: ' "$work/printer.log"; }
wait_for 60 received || { echo "try-package.sh: the receipt did not arrive" >&2; cat "$work/printer.log" >&2; exit 1; }
line=$(grep '^tarkel-virtual-printer: job 0001: ' "$work/printer.log")
case "$line" in
  *" 0 errors") ;;
  *) echo "try-package.sh: the receipt did not print right: $line" >&2; exit 1 ;;
esac
grep -q 'job-impressions-completed=1\.' "$work/app.log" || { echo "try-package.sh: the log lost its numbers" >&2; exit 1; }
echo "The installed printer application printed the receipt: ${line#*: }"
