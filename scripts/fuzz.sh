#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang, the filter's and the printer
# model's, and runs each on its seed corpus for half of SECONDS (default
# 60).  A crash leaves its input in build-fuzz/crash-* and fails the script.
#
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-dev

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARKEL_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target raster_fuzzer model_fuzzer
mkdir -p build-fuzz/corpus build-fuzz/model_corpus
cd build-fuzz
# New inputs go to corpus/ and model_corpus/; the committed seeds are only
# read.  The filter's own output (printer bytes, messages) is closed off.  A
# small quarantine keeps AddressSanitizer's hold on freed memory, and with it
# the fuzzer's resident memory, low.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}
./tests/fuzz/raster_fuzzer -max_total_time="$((seconds / 2))" -close_fd_mask=3 -malloc_limit_mb=8192 \
  -print_final_stats=1 corpus ../tests/fuzz/corpus
./tests/fuzz/model_fuzzer -max_total_time="$((seconds - seconds / 2))" -malloc_limit_mb=4096 \
  -print_final_stats=1 model_corpus ../tests/fuzz/model_corpus
