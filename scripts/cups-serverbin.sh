#!/usr/bin/env bash
# Makes DIR a CUPS server-bin folder that holds everything of the system's
# (filters, backends, daemons) and, beside them, the given programs, so that
# cupsfilter and a private cupsd run this build's filter before it is
# installed.  Writes DIR/cups-files.conf naming it.
#
# Usage: cups-serverbin.sh DIR [--filter PROGRAM]... [--backend PROGRAM]...
set -euo pipefail
dir=$1
shift
system=$(cups-config --serverbin)
mkdir -p "$dir/serverbin/filter" "$dir/serverbin/backend"
for entry in "$system"/*; do
  name=$(basename "$entry")
  case "$name" in
    filter | backend)
      for program in "$entry"/*; do ln -sf "$program" "$dir/serverbin/$name/"; done ;;
    *) ln -sfn "$entry" "$dir/serverbin/$name" ;;
  esac
done
while [ $# -gt 0 ]; do
  case "$1" in
    --filter) cp "$2" "$dir/serverbin/filter/" ;;
    --backend) cp "$2" "$dir/serverbin/backend/" ;;
    *) echo "cups-serverbin.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
# CUPS runs programs only when root owns them and nobody else may write them.
chmod 755 "$dir" "$dir/serverbin" "$dir/serverbin/filter" "$dir/serverbin/backend"
echo "ServerBin $dir/serverbin" > "$dir/cups-files.conf"
