#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Makes DIR a CUPS server-bin folder that holds everything of the system's
# (filters, backends, daemons) and, beside them, the given programs, so that
# cupsfilter and a private cupsd run this build's filter before it is
# installed.  Writes DIR/cups-files.conf naming it.
#
# The system's programs are linked, never copied onto: a program given here
# replaces the link of the same name (an installed rastertotarkel, say), so
# nothing outside DIR is written.  SYSTEM_SERVERBIN names the system's
# server-bin folder (default: cups-config --serverbin).
#
# Usage: cups-serverbin.sh DIR [--filter PROGRAM]... [--backend PROGRAM]...
set -euo pipefail
dir=$1
shift
system=${SYSTEM_SERVERBIN:-$(cups-config --serverbin)}
mkdir -p "$dir/serverbin/filter" "$dir/serverbin/backend"
for entry in "$system"/*; do
  name=$(basename "$entry")
  case "$name" in
    filter | backend)
      for program in "$entry"/*; do ln -sfn "$program" "$dir/serverbin/$name/"; done ;;
    *) ln -sfn "$entry" "$dir/serverbin/$name" ;;
  esac
done
while [ $# -gt 0 ]; do
  case "$1" in
    --filter | --backend)
      [ $# -ge 2 ] || { echo "cups-serverbin.sh: $1 needs a program" >&2; exit 2; }
      # Remove the link first: copying onto it would write the system's file.
      target=$dir/serverbin/${1#--}/$(basename "$2")
      rm -f "$target"
      cp "$2" "$target" ;;
    *) echo "cups-serverbin.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
# CUPS runs programs only when root owns them and nobody else may write them.
chmod 755 "$dir" "$dir/serverbin" "$dir/serverbin/filter" "$dir/serverbin/backend"
echo "ServerBin $dir/serverbin" > "$dir/cups-files.conf"
