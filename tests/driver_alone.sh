#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Configures and builds the checkout into DIR as on a system with no PAPPL
# package (-DTARKEL_PRINTER_APP=OFF): the build may name PAPPL nowhere, and
# the CUPS filters, the PPDs, receipt-preview and tarkel-virtual-printer
# build, without the printer application.
#
# Usage: tests/driver_alone.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "Usage: tests/driver_alone.sh DIR" >&2; exit 2; }
dir=$(realpath -m "$1")
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$dir"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARKEL_BENCH=OFF \
  -DTARKEL_PRINTER_APP=OFF >/dev/null
if grep -nE 'libpappl|-lpappl|include/pappl' "$dir/build.ninja" | head -n 5 | grep .; then
  echo "the build names PAPPL (above) with TARKEL_PRINTER_APP off" >&2
  exit 1
fi
if grep -n '^PAPPL_' "$dir/CMakeCache.txt" | head -n 5 | grep .; then
  echo "configuring looked for PAPPL (above) with TARKEL_PRINTER_APP off" >&2
  exit 1
fi
cmake --build "$dir" -j 2 >"$dir/build.log" 2>&1 || { tail -n 30 "$dir/build.log"; exit 1; }
status=0
for program in filter/rastertotarkel filter/imagetotarkel filter/texttotarkel filter/bannertotarkel filter/pwgtotarkel \
    printer/receipt-preview printer/tarkel-virtual-printer ppd/tr80.ppd ppd/tr80tel.ppd; do
  [ -e "$dir/$program" ] || { echo "no $program in the build" >&2; status=1; }
done
if find "$dir" -name tarkel-printer-app -type f | grep .; then
  echo "the printer application was built with TARKEL_PRINTER_APP off" >&2
  status=1
fi
[ $status -ne 0 ] || echo "The driver builds alone, without PAPPL"
exit $status
