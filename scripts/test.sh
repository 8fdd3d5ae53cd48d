#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the driver and runs every test: once in
# a plain build, then the fuzz targets for a minute, then once more under
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Usage: scripts/test.sh [FUZZ_SECONDS]
set -euo pipefail
fuzz_seconds=${1:-60}
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

jobs=$(nproc)
run_suite() {  # BUILD_DIR CMAKE_OPTION...
  local dir=$1
  shift
  echo "== Tests in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}
run_suite build -DTARKEL_SANITIZE=OFF

echo "== Fuzzing for $fuzz_seconds seconds"
bash scripts/fuzz.sh "$fuzz_seconds" 2>&1 | tail -n 12

run_suite build-asan -DTARKEL_SANITIZE=ON
