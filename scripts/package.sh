#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from the checkout with dpkg-buildpackage and
# debhelper, checks it with lintian (no error may remain) and writes the
# .deb into out/ (or PACKAGE_OUT).  dpkg-buildpackage builds in the
# source tree and writes the package beside it, so it works on a copy of
# the sources in a temporary folder.
#
# Without --arch the package is for the machine that builds it.  --arch
# ARCH (arm64, armhf, ...) cross-builds the same package for ARCH with
# Debian's cross toolchain and the ARCH builds of the libraries, which it
# installs through dpkg's multiarch when they are missing.
#
# Usage: scripts/package.sh [--arch ARCH]
set -euo pipefail
usage() {
  echo "Usage: scripts/package.sh [--arch ARCH]" >&2
  exit 2
}
arch=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    *) usage ;;
  esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
native=$(dpkg --print-architecture)
arch=${arch:-$native}
if ! dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE >/dev/null 2>&1; then
  echo "package.sh: $arch is no architecture that dpkg knows" >&2
  exit 2
fi
host=()
if [ "$arch" != "$native" ]; then
  ensure_cross_packages "$arch"
  host=(--host-arch "$arch")
fi

out=${PACKAGE_OUT:-$top/out}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# The sources as they stand, without build folders or anything git ignores.
if [ -d .git ]; then
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src"
else
  tar --exclude='./build*' --exclude=./out -cf - . | tar -xf - -C "$work/src"
fi
if ! (cd "$work/src" && dpkg-buildpackage -b -us -uc "${host[@]}") >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed" >&2
  exit 1
fi
mkdir -p "$out"
deb=$(ls "$work"/tarkel-receipt-driver_*_"$arch".deb)
cp "$deb" "$out/"
echo "Built $out/$(basename "$deb")"
# Errors fail the package; warnings are listed (the README says why each
# one is left).
lintian --fail-on error --tag-display-limit 0 "$out/$(basename "$deb")"
