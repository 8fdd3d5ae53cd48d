#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Prints FILE (default: the sample receipt) through the real CUPS filter
# chain, CUPS's own converters and this driver's PPD and filter, into the
# printer's byte stream out/receipt.bin, and draws the paper that the printer
# would give out into out/receipt.png.  Further arguments go to cupsfilter
# as job options, for example: -o StartCD=1 -o Beep=1
#
# Usage: scripts/demo.sh [FILE] [-o NAME=VALUE]...
# FILE may be a PDF, PostScript, PNG, JPEG or plain text file; the driver's
# defaults print it whole at its own size.  CUPS's test page,
# /usr/share/cups/data/testprint, prints as the driver's test page.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
file=$top/examples/receipt.pdf
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  file=$(realpath "$1")
  shift
fi
cd "$top"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"
# In /usr/sbin, off a normal user's PATH.
cupsfilter=$(system_program cupsfilter) || exit 1

# The tests' build folder, without the tests when it is new.
[ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF -DTARKEL_BENCH=OFF >/dev/null
cmake --build build >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/cups-serverbin.sh "$work" --filter build/filter/rastertotarkel \
  --filter build/filter/imagetotarkel --filter build/filter/texttotarkel --filter build/filter/bannertotarkel \
  --filter build/filter/pwgtotarkel
mkdir -p out
if ! "$cupsfilter" -e -c "$work/cups-files.conf" -p build/ppd/tr80.ppd -m printer/tarkel \
    "$@" "$file" >out/receipt.bin 2>out/receipt.log; then
  echo "The CUPS filter chain failed; its messages are in out/receipt.log:" >&2
  grep -E '^(ERROR|cupsfilter)' out/receipt.log >&2 || tail -5 out/receipt.log >&2
  exit 1
fi
echo "Printed $file through CUPS."
echo "The printer's byte stream is $top/out/receipt.bin ($(stat -c %s out/receipt.bin) bytes);"
echo "the filters' messages are in $top/out/receipt.log."
echo
echo "What the printer does with it (byte offset, event):"
build/printer/receipt-preview -o out/receipt.png out/receipt.bin
echo "The paper as it would come out: $top/out/receipt.png"
