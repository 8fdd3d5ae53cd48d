#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Runs a test program against the programs of another architecture that
# tests/cross_build.sh built into DIR and runs under qemu-user:
# TARKEL_FILTER, TARKEL_IMAGE_FILTER, TARKEL_TEXT_FILTER,
# TARKEL_BANNER_FILTER, TARKEL_PWG_FILTER, TARKEL_PREVIEW and TARKEL_VIRTUAL_PRINTER name its
# filters, receipt-preview and tarkel-virtual-printer for the tests that
# run those
# (tests/harness.h), TARKEL_CROSS_DIR the folder
# and TARKEL_CROSS_ARCH the architecture for the tests that compare them
# with this machine's own build.  Exits 77 (skipped) with the reason when
# DIR holds no build.
#
# Usage: tests/emulated.sh DIR PROGRAM [ARGUMENT]...
set -euo pipefail
dir=$1
shift
if [ ! -e "$dir/ready" ]; then
  echo "SKIPPED: $(cat "$dir/skipped" 2>/dev/null || echo "no build of another architecture in $dir")"
  exit 77
fi
export TARKEL_CROSS_DIR=$dir TARKEL_CROSS_ARCH=$(cat "$dir/arch")
bin=$dir/bin
# A cupsd that root starts runs its filters as lp, which cannot reach a
# build inside a folder that only root may enter (a checkout in /root, or
# in mktemp -d): the programs then run from a copy in a temporary folder
# that lp may read, removed when the tests end.
if [ "$(id -u)" = 0 ] && id lp >/dev/null 2>&1 &&
   ! runuser -u lp -- test -r "$dir/root/usr/lib/cups/filter/rastertotarkel" 2>/dev/null; then
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  chmod 755 "$copy"
  cp -a "$dir/root" "$dir/lib" "$copy/"
  mkdir "$copy/bin"
  for launcher in "$dir/bin"/*; do
    sed "s|$dir/|$copy/|g" "$launcher" >"$copy/bin/$(basename "$launcher")"
    chmod 755 "$copy/bin/$(basename "$launcher")"
  done
  bin=$copy/bin
fi
export TARKEL_FILTER=$bin/rastertotarkel TARKEL_IMAGE_FILTER=$bin/imagetotarkel
export TARKEL_TEXT_FILTER=$bin/texttotarkel TARKEL_BANNER_FILTER=$bin/bannertotarkel
export TARKEL_PWG_FILTER=$bin/pwgtotarkel
export TARKEL_PREVIEW=$bin/receipt-preview TARKEL_VIRTUAL_PRINTER=$bin/tarkel-virtual-printer
if [ "$bin" = "$dir/bin" ]; then exec "$@"; fi
"$@"
