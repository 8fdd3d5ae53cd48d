# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Shared by the scripts: installs the Debian packages that are missing, and
# what cross-building the package for another architecture takes.
#
# Another package manager (a desktop's automatic updates, say) may hold
# dpkg's lock: apt-get waits for it up to APT_LOCK_TIMEOUT seconds (900),
# then these fail with a message that says what to do.

# Prints the command that runs a command as root: nothing for root, sudo
# for another user, who is told first what it is for (sudo may ask for the
# password then).  Fails, saying what to do, where there is no sudo.
as_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  if ! command -v sudo >/dev/null; then
    echo "$1 needs root, and sudo is not installed: run this as root, or install sudo first" >&2
    return 1
  fi
  echo "Using sudo for $1 (sudo may ask for your password)" >&2
  echo sudo
}

# apt-get as root (or through sudo), without questions.
apt_get() {
  local sudo
  sudo=$(as_root "apt-get $1") || return 1
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-900}" "$@"
}

# Usage: system_program NAME
# Prints the path of a program of the system's, found on the PATH or where
# Debian puts CUPS's administration programs (cupsfilter, lpinfo, lpadmin,
# cupsd): /usr/sbin and /sbin, which a normal user's PATH lacks.  Fails,
# naming the program, when it is in none of them.
system_program() {
  local dir
  command -v "$1" && return 0
  for dir in /usr/sbin /sbin; do
    [ -x "$dir/$1" ] && { echo "$dir/$1"; return 0; }
  done
  echo "$1 is not installed: it is neither on the PATH ($PATH) nor in /usr/sbin or /sbin" >&2
  return 1
}

# Says that apt-get could not install WHAT, and what to do.
apt_failed() {
  echo "Could not install $1 with apt-get (see its messages above)." >&2
  echo "If another package manager held the lock for more than ${APT_LOCK_TIMEOUT:-900} s, let it finish" >&2
  echo "(or wait longer: APT_LOCK_TIMEOUT=SECONDS) and run this again." >&2
}

# Usage: ensure_packages NAME...
ensure_packages() {
  local missing=()
  local name
  for name in "$@"; do
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if ! apt_get update -qq || ! apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    apt_failed "${missing[*]}"
    return 1
  fi
}

# What building the driver and running it under CUPS takes.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcups2-dev libcupsimage2-dev libpng-dev libjpeg-dev
  libpappl-dev libavahi-client-dev libcairo2-dev libpam0g-dev libcpp-httplib-dev nlohmann-json3-dev fonts-dejavu-core
  libfreetype-dev libzint-dev
  cups cups-client cups-bsd cups-filters cups-ppdc cups-ipp-utils ghostscript poppler-utils)
# What the tests add.
TEST_PACKAGES=(googletest libgtest-dev valgrind strace clang libclang-rt-dev curl iproute2 chromium chromium-driver
  python3-selenium zbar-tools nodejs)
# npm comes with Debian's nodejs as a package of its own, and inside the
# nodejs of some other builds: it is installed where the command is missing.
command -v npm >/dev/null 2>&1 || TEST_PACKAGES+=(npm)
# What building the Debian package adds: it is built in a clean root of
# its release (scripts/package.sh).
PACKAGE_PACKAGES=(sbuild mmdebstrap uidmap zstd dpkg-dev lintian git)

# Usage: release_suffix RELEASE
# Prints what the package's version carries for the Debian release, as
# Debian's own uploads to a stable release do; fails for another release.
release_suffix() {
  case "$1" in
    bookworm) echo +deb12 ;;
    trixie) echo +deb13 ;;
    *) return 1 ;;
  esac
}

# Gives the user subordinate user and group ids, which sbuild and
# mmdebstrap map in their user namespace, when it has none: Debian gives
# them to every user it adds, but not to root.
ensure_subordinate_ids() {
  local user
  user=$(id -un)
  grep -q "^$user:" /etc/subuid 2>/dev/null && grep -q "^$user:" /etc/subgid 2>/dev/null && return 0
  echo "Giving $user subordinate user and group ids (100000-165535) for building in a user namespace"
  local sudo
  sudo=$(as_root "usermod, to give $user subordinate ids") || return 1
  $sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 "$user"
}
# The architectures that the package is cross-built for, and its programs
# tested on under qemu-user, besides the machine's own.
CROSS_ARCHES=(arm64 armhf)

# Build-Depends whose ARCH build cannot be installed beside this machine's
# own: libzint's library is not Multi-Arch: same in Debian 12 and 13, so
# apt would have to remove this machine's copy, which the printer model
# links.  The package builds against them in its clean root all the same;
# for the programs under qemu-user, tests/cross_build.sh unpacks their ARCH
# libraries into a folder of its own.
CROSS_NOT_INSTALLED=(libzint-dev)

# Usage: cross_control DIR
# Writes DIR/debian/control: the package's control file whose
# Build-Depends leave out CROSS_NOT_INSTALLED, the ARCH libraries that
# this machine's multiarch can hold beside its own.
cross_control() {
  local top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$1/debian"
  perl -e '
    my ($control, @left_out) = @ARGV;
    my %out = map { $_ => 1 } @left_out;
    open(my $in, "<", $control) or die "$control: $!\n";
    local $/;
    my $text = <$in>;
    $text =~ s{^(Build-Depends:)(.*?\n)(?=\S|\z)}{
      my ($field, $value) = ($1, $2);
      my @kept = grep { my ($name) = /^\s*([^\s:(\[<,]+)/; !($name && $out{$name}) } split(/,/, $value);
      s/\s+\z// for @kept;
      $field . join(",", @kept) . "\n";
    }mse;
    print $text;' "$top/debian/control" "${CROSS_NOT_INSTALLED[@]}" >"$1/debian/control"
}

# Usage: ensure_cross_packages ARCH
# Installs what cross-building the package for ARCH takes: Debian's cross
# toolchain, qemu-user to run what it builds, and the ARCH builds of the
# libraries that debian/control's Build-Depends name, through dpkg's
# multiarch (the architecture is added to dpkg when it is not yet there),
# but for CROSS_NOT_INSTALLED.  apt may upgrade this machine's own copy of
# a library to the version of the ARCH one, which must be the same; it may
# remove nothing: it stops instead.
ensure_cross_packages() {
  local arch=$1
  ensure_packages dpkg-dev "crossbuild-essential-$arch" qemu-user-static || return 1
  if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "Adding the architecture $arch to dpkg"
    local sudo
    sudo=$(as_root "dpkg --add-architecture $arch") || return 1
    $sudo dpkg --add-architecture "$arch"
  fi
  local control status=0
  control=$(mktemp -d)
  cross_control "$control"
  if ! dpkg-checkbuilddeps -a "$arch" "$control/debian/control" 2>/dev/null; then
    echo "Installing the $arch libraries of the build"
    if ! apt_get update -qq ||
        ! apt_get build-dep -y -qq --no-install-recommends --no-remove -a "$arch" "$control/" >/dev/null; then
      apt_failed "the $arch libraries"
      status=1
    fi
  fi
  rm -rf "$control"
  return $status
}
