#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Builds in release mode and prints what rastertotarkel costs beside the
# two line-by-line readers (from 64 KiB reads, and from libcups's own
# descriptor reader) and CUPS's own rastertolabel: for a real 5 m receipt
# that gstoraster makes, and for receipts, long jobs and blank-heavy jobs
# of both row widths (64 bytes, as gstoraster writes 512 dots, and 72),
# with the ratios to both readers and the peak memory above theirs, beside
# the goals; and how its cost per row scales; then what the
# printer application adds: Print-Job to the last byte, CPU per line; how
# fast the virtual printer takes in and draws a 5 m receipt; and what
# following the printer's status adds to a job, through CUPS and through
# the printer application.
#
# Usage: scripts/bench.sh [RUNS]
set -euo pipefail
runs=${1:-5}
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARKEL_BENCH=ON >/dev/null
cmake --build build-bench --target tarkel-bench tarkel-app-bench tarkel-virtual-printer-bench tarkel-status-bench \
  tarkel-app-status-bench read-raster rastertotarkel ppds >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A label printer's PPD for rastertolabel, from CUPS's sample driver file.
ppdc -d "$work/label" "$(cups-config --datadir)/drv/sample.drv" 2>/dev/null
echo "Median of $runs runs; output to /dev/null; $(nproc) cores; $(date -u +%Y-%m-%d)"
build-bench/bench/tarkel-bench "$work" build-bench/ppd/tr80.ppd "$work/label/dymo.ppd" "$runs"
echo
echo "The printer application, on 127.0.0.1:"
build-bench/bench/tarkel-app-bench "$runs"
echo
echo "The virtual printer, on 127.0.0.1:"
build-bench/bench/tarkel-virtual-printer-bench "$runs"
echo
echo "The printer's status, through CUPS's socket backend to the virtual printer:"
build-bench/bench/tarkel-status-bench "$((runs * 4 + 1))"
echo
echo "The printer's status, through the printer application to the virtual printer:"
build-bench/bench/tarkel-app-status-bench "$((runs * 4 + 1))"
