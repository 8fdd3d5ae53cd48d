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
export TARKEL_FILTER=$dir/bin/rastertotarkel TARKEL_IMAGE_FILTER=$dir/bin/imagetotarkel
export TARKEL_TEXT_FILTER=$dir/bin/texttotarkel TARKEL_BANNER_FILTER=$dir/bin/bannertotarkel
export TARKEL_PWG_FILTER=$dir/bin/pwgtotarkel
export TARKEL_PREVIEW=$dir/bin/receipt-preview TARKEL_VIRTUAL_PRINTER=$dir/bin/tarkel-virtual-printer
exec "$@"
