#!/usr/bin/env bash
# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a root of another Debian release, as a machine of that
# release would: the root is made once from Debian's mirror with
# mmdebstrap and kept in ROOTS (default ~/.cache/tarkel-receipt-driver),
# the checkout is copied into it afresh (the files git knows, as a clone
# would have them) and the command runs there as root in a mount namespace
# of its own, with its own /proc, /dev, /tmp and /run, which end with it.
# Services that packages install are not started in the root.
#
# The command is the checkout's test command by default, so that
#   scripts/release-root.sh trixie
# runs every test on Debian 13 from a Debian 12 machine, and the other way
# round.  It needs root (or sudo).
#
# Usage: scripts/release-root.sh [--fresh] RELEASE [COMMAND [ARGUMENT]...]
#   --fresh   make the root anew, even when one is kept
set -euo pipefail
usage() {
  echo "Usage: scripts/release-root.sh [--fresh] bookworm|trixie [COMMAND [ARGUMENT]...]" >&2
  exit 2
}
fresh=no
[ "${1:-}" = --fresh ] && { fresh=yes; shift; }
[ $# -ge 1 ] || usage
release=$1
shift
case "$release" in
  bookworm|trixie) ;;
  *) usage ;;
esac
[ $# -gt 0 ] || set -- bash scripts/test.sh
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ROOTS,CI,APT_LOCK_TIMEOUT "$0" $([ $fresh = yes ] && echo --fresh) "$release" "$@"
fi
source "$top/scripts/packages.sh"
ensure_packages mmdebstrap git

roots=${ROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/tarkel-receipt-driver}
arch=$(dpkg --print-architecture)
root=$roots/$release-$arch
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

# The root: Debian's minimal system with apt, its updates and security
# updates, and the few tools the checkout's scripts start with.  A root
# that was being made when a run ended is made anew.
if [ $fresh = yes ] || [ ! -e "$root/.tarkel-ready" ]; then
  echo "== Making a Debian $release root in $root"
  rm -rf "$root"
  mkdir -p "$roots"
  started=$(date +%s)
  mmdebstrap --quiet --variant=apt --include=ca-certificates,git,sudo,procps,mount \
    "$release" "$root" \
    "deb $mirror $release main" "deb $mirror $release-updates main" "deb $security $release-security main"
  # Packages' maintainer scripts start no service in the root (policy-rc.d).
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  echo "root:100000:65536" >"$root/etc/subuid"
  echo "root:100000:65536" >"$root/etc/subgid"
  touch "$root/.tarkel-ready"
  echo "Made the root in $(($(date +%s) - started)) s"
fi

# The checkout as git has it, in a folder of its own under /build of the
# root (two runs may share a root), removed when the command ends.
mkdir -p "$root/build"
work=$(mktemp -d "$root/build/run.XXXXXX")
# Readable by all, as a clone is: the private cupsd of the tests runs the
# filters as its own user.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
mkdir -m 1777 "$work/tmp"
(cd "$top" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src")
[ -d "$top/../shared" ] && cp -r "$top/../shared" "$work/shared"

echo "== In Debian $release ($root): $*"
# A mount namespace of its own, whose mounts end with the command.  The
# root becomes the namespace's own root (pivot_root, not chroot), so that
# sbuild and mmdebstrap can make user namespaces in it, as the kernel
# allows no one in a chroot.
unshare --mount --propagation private -- /bin/sh -ec '
  root=$1 dir=$2
  shift 2
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  # /tmp on the disk, as a machine has it, not in memory (the tests and
  # the package builds write gigabytes there), and the run'"'"'s own.
  mount --bind "$root$dir/../tmp" "$root/tmp"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The certificate authorities this machine trusts, the root trusts too:
  # a network that inspects TLS has its own (npm reaches its registry so).
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  [ -f /etc/ssl/certs/ca-certificates.crt ] && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
  # This machine by its name too (sbuild asks for it).
  { echo "127.0.0.1 localhost"; echo "::1 localhost ip6-localhost ip6-loopback"
    echo "127.0.1.1 $(hostname)"; } >"$root/etc/hosts"
  mkdir -p "$root/run/old-root"
  cd "$root"
  pivot_root . run/old-root
  cd /
  umount -l /run/old-root
  exec /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$dir" "$@"
' sh "$root" "${work#"$root"}/src" "$@"
