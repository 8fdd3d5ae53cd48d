#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from the checkout for one Debian release, in a
# clean root of that release with its own compiler and libraries (sbuild
# in unshare mode, with a root that mmdebstrap makes from Debian's mirror
# and that is kept in ~/.cache/sbuild), checks it with lintian (no error
# may remain) and writes the .deb into out/ (or PACKAGE_OUT).
#
# The version carries the release, as Debian's own uploads to a stable
# release do: 1.1.0+deb12 for Debian 12 (bookworm), 1.1.0+deb13 for
# Debian 13 (trixie).  Each installs on its release only: the libraries it
# depends on are that release's.
#
# Without --release the package is for the release of the machine that
# builds it, without --arch for its architecture.  --arch ARCH (arm64,
# armhf, ...) cross-builds the same package for ARCH with Debian's cross
# toolchain in the clean root.
#
# Needs no root: sbuild and mmdebstrap run in a user namespace, with the
# subordinate user ids that Debian gives every user it adds (root gets a
# range here, through sudo for another user, when it has none).
#
# Usage: scripts/package.sh [--release bookworm|trixie] [--arch ARCH]
set -euo pipefail
usage() {
  echo "Usage: scripts/package.sh [--release bookworm|trixie] [--arch ARCH]" >&2
  exit 2
}
arch=
release=
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --release) [ $# -ge 2 ] || usage; release=$2; shift 2 ;;
    --release=*) release=${1#--release=}; shift ;;
    *) usage ;;
  esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/packages.sh
if [ -z "$release" ]; then
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
suffix=$(release_suffix "$release") || {
  echo "package.sh: the package is built for Debian 12 (bookworm) or 13 (trixie), not '${release:-this system}':" >&2
  echo "say which with --release" >&2
  exit 2
}
ensure_packages "${PACKAGE_PACKAGES[@]}"
native=$(dpkg --print-architecture)
arch=${arch:-$native}
if ! dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE >/dev/null 2>&1; then
  echo "package.sh: $arch is no architecture that dpkg knows" >&2
  exit 2
fi
ensure_subordinate_ids

# The clean root of the release, made once and kept for a week: sbuild
# brings it up to date before each build.  It holds apt's own solver for
# cross builds (apt-utils on Debian 13), or sbuild copies in the building
# machine's, which is of another release.  Builds that start together (the
# tests build the package for three architectures at once) make it once:
# the first makes it, the others wait for it.
# Runs the command with no descriptor open but standard input, output and
# error.
without_inherited_descriptors() {
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
    done
    exec "$@"
  )
}
chroot_tar=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild/$release-$native.tar.zst
mkdir -p "$(dirname "$chroot_tar")"
exec 9>"$chroot_tar.lock"
flock 9
if [ ! -s "$chroot_tar" ] || [ -n "$(find "$chroot_tar" -mtime +7 2>/dev/null)" ]; then
  echo "Making a clean Debian $release root for the build in $chroot_tar"
  # Made under another name that keeps the ending, which tells mmdebstrap
  # what to make, and renamed once whole.
  # A mirror that is being updated may fail a download: a second try.
  # mmdebstrap hands apt a socket as the lowest free descriptor, for a
  # hook that dash runs ('cat >&N'), and dash takes no descriptor above 9:
  # it runs without the descriptors this script got (a test runner's) and
  # the lock's.
  made=${chroot_tar%.tar.zst}.new-$$.tar.zst
  for try in 1 2; do
    if without_inherited_descriptors mmdebstrap --mode=unshare --variant=buildd --include=apt-utils "$release" "$made" \
        "deb ${DEBIAN_MIRROR:-http://deb.debian.org/debian} $release main" \
        "deb ${DEBIAN_MIRROR:-http://deb.debian.org/debian} $release-updates main" \
        "deb ${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security} $release-security main" \
        >"$chroot_tar.log" 2>&1; then
      break
    fi
    rm -f "$made"
    tail -n 30 "$chroot_tar.log" >&2
    if [ $try -eq 2 ]; then
      echo "package.sh: mmdebstrap could not make the Debian $release root (see its messages above)" >&2
      exit 1
    fi
    echo "package.sh: trying once more in 10 s" >&2
    sleep 10
  done
  mv "$made" "$chroot_tar"
fi
exec 9>&-

out=${PACKAGE_OUT:-$top/out}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# The sources as they stand, without build folders or anything git ignores.
# A checkout that another user owns (root building a user's checkout) is
# trusted for this listing only: git refuses it otherwise ("dubious
# ownership").
if [ -d .git ]; then
  if ! git -c safe.directory="$top" ls-files -z --cached --others --exclude-standard >"$work/files"; then
    echo "package.sh: git cannot list the files of $top (see its message above)" >&2
    exit 1
  fi
  xargs -0 cp --parents -t "$work/src" <"$work/files"
else
  tar --exclude='./build*' --exclude=./out -cf - . | tar -xf - -C "$work/src"
fi
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
host=()
[ "$arch" != "$native" ] && host=(--host="$arch")
if ! (cd "$work/src" && sbuild --chroot-mode=unshare --chroot="$chroot_tar" --dist="$release" "${host[@]}" \
    --append-to-version="$suffix" --maintainer="$maintainer" --no-source --no-clean-source \
    --no-run-lintian --no-run-piuparts --no-run-autopkgtest --build-dir="$work") >"$work/build.log" 2>&1; then
  # sbuild says what went wrong in its own log of the build.
  tail -60 "$(ls "$work"/*.build 2>/dev/null | head -n 1 || echo "$work/build.log")" >&2
  echo "package.sh: sbuild failed to build the package for Debian $release $arch" >&2
  exit 1
fi
mkdir -p "$out"
deb=$(ls "$work"/tarkel-receipt-driver_*"$suffix"_"$arch".deb)
cp "$deb" "$out/"
echo "Built $out/$(basename "$deb") for Debian $release $arch"
# Errors fail the package; warnings are listed (the README says why each
# one is left).
lintian --fail-on error --tag-display-limit 0 "$out/$(basename "$deb")"
