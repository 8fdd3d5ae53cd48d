#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package for ARCH with scripts/package.sh --arch ARCH into
# DIR, once for all the tests that run its programs, unpacks it into
# DIR/root and writes into DIR/bin a launcher for each program that runs it
# under qemu-user, as a board of that architecture would run it:
# rastertotarkel, imagetotarkel, texttotarkel, bannertotarkel,
# receipt-preview, tarkel-printer-app and tarkel-virtual-printer.  A
# container may have no binfmt registration for qemu, so the launchers
# call it directly.  The ARCH loader and libraries
# are this machine's through dpkg's multiarch (/lib/ld-linux-*.so,
# /usr/lib/TRIPLET), where the programs look for them, so qemu needs no
# library prefix; the few that multiarch cannot hold beside this machine's
# own (CROSS_NOT_INSTALLED in scripts/packages.sh) are unpacked into
# DIR/lib, which the launchers put on the programs' library path.  tests/emulated.sh runs a test program against them.
#
# Fails when the package does not build or lintian finds an error or a
# warning in it.  Exits 77 (skipped) with the reason, also written to
# DIR/skipped, when this machine lacks the cross toolchain, qemu-user or
# the ARCH libraries; scripts/test.sh installs them.
#
# Usage: tests/cross_build.sh ARCH DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "Usage: tests/cross_build.sh ARCH DIR" >&2; exit 2; }
arch=$1
dir=$(realpath -m "$2")
top=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$dir"
mkdir -p "$dir"
skip() {
  echo "$*" >"$dir/skipped"
  echo "SKIPPED: $*"
  exit 77
}
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null) || skip "dpkg knows no architecture $arch"
cpu=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
qemu=qemu-$cpu-static
command -v "$triplet-g++" >/dev/null ||
  skip "no cross compiler $triplet-g++: install crossbuild-essential-$arch, as scripts/test.sh does"
command -v "$qemu" >/dev/null ||
  skip "no $qemu to run the $arch programs: install qemu-user-static, as scripts/test.sh does"
source "$top/scripts/packages.sh"
cross_control "$dir/control"
if ! unmet=$(dpkg-checkbuilddeps -a "$arch" "$dir/control/debian/control" 2>&1); then
  skip "the $arch libraries are not installed (${unmet##*: }): scripts/test.sh installs them"
fi

# Two of these builds may run beside the other tests: a few compilers each.
started=$(date +%s)
if ! DEB_BUILD_OPTIONS="parallel=4 ${DEB_BUILD_OPTIONS:-}" PACKAGE_OUT="$dir" \
    bash "$top/scripts/package.sh" --arch "$arch" >"$dir/package.log" 2>&1; then
  cat "$dir/package.log"
  exit 1
fi
echo "Built the $arch package in $(($(date +%s) - started)) s:"
cat "$dir/package.log"
if grep -q '^[EW]: ' "$dir/package.log"; then
  echo "lintian finds errors or warnings in the $arch package" >&2
  exit 1
fi
dpkg-deb -x "$dir/tarkel-receipt-driver_"*"_$arch.deb" "$dir/root"

# The ARCH libraries of CROSS_NOT_INSTALLED, which this machine's multiarch
# cannot hold, unpacked into DIR/lib for the programs that link them.
mkdir -p "$dir/lib" "$dir/debs"
for dev in "${CROSS_NOT_INSTALLED[@]}"; do
  for library in $(apt-cache depends "$dev:$arch" 2>/dev/null | sed -n 's/^ *Depends: //p'); do
    dpkg-query -W -f '${Status}\n' "$library" 2>/dev/null | grep -q ' installed$' && continue
    (cd "$dir/debs" && apt-get download -qq "$library" >/dev/null 2>&1) ||
      skip "cannot download $library, which the $arch programs link: apt-get update, as scripts/test.sh does"
  done
done
for deb in "$dir/debs"/*.deb; do
  [ -e "$deb" ] && dpkg-deb -x "$deb" "$dir/lib"
done
# A library that is not Multi-Arch: same lies in /usr/lib, not in the
# architecture's own folder.
libraries=$dir/lib/usr/lib/$triplet:$dir/lib/usr/lib

mkdir "$dir/bin"
for program in usr/lib/cups/filter/rastertotarkel usr/lib/cups/filter/imagetotarkel \
    usr/lib/cups/filter/texttotarkel usr/lib/cups/filter/bannertotarkel usr/lib/cups/filter/pwgtotarkel \
    usr/bin/receipt-preview \
    usr/bin/tarkel-printer-app usr/bin/tarkel-virtual-printer; do
  printf '#!/bin/sh\nexec %q -E LD_LIBRARY_PATH=%q %q "$@"\n' "$qemu" "$libraries" "$dir/root/$program" \
    >"$dir/bin/$(basename "$program")"
  chmod 755 "$dir/bin/$(basename "$program")"
done
echo "$arch" >"$dir/arch"
touch "$dir/ready"
