#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the driver and runs every test: once in
# a plain build, with the package cross-built for each of CROSS_ARCHES
# (scripts/packages.sh) and its programs run under qemu-user, then the
# fuzz targets for a minute, then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer.  With --plain, the plain build alone, without
# the other architectures (their tests skip).
#
# Usage: scripts/test.sh [--plain] [FUZZ_SECONDS]
set -euo pipefail
plain=no
[ "${1:-}" = --plain ] && { plain=yes; shift; }
fuzz_seconds=${1:-60}
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
# The package tests build the package in a user namespace (sbuild).
ensure_subordinate_ids
# The package cross-built for the arm boards and run under qemu-user.
# Should the architecture's libraries not be installable beside this
# machine's just now (an update that has reached one architecture and not
# yet the other), its tests say so and skip.
[ $plain = yes ] && CROSS_ARCHES=()
for arch in "${CROSS_ARCHES[@]}"; do
  ensure_cross_packages "$arch" || echo "test.sh: cannot install what building for $arch takes; its tests skip" >&2
done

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
[ $plain = yes ] && exit 0

echo "== Fuzzing for $fuzz_seconds seconds"
bash scripts/fuzz.sh "$fuzz_seconds" 2>&1 | tail -n 12

run_suite build-asan -DTARKEL_SANITIZE=ON
