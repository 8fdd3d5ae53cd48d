# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Shared by the scripts: installs the Debian packages that are missing.
# Usage: ensure_packages NAME...
#
# Another package manager (a desktop's automatic updates, say) may hold
# dpkg's lock: apt-get waits for it up to APT_LOCK_TIMEOUT seconds (900),
# then this fails with a message that says what to do.
ensure_packages() {
  local missing=()
  local name
  for name in "$@"; do
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local wait=${APT_LOCK_TIMEOUT:-900}
  local apt_get=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$wait")
  echo "Installing: ${missing[*]}"
  if ! "${apt_get[@]}" update -qq || ! "${apt_get[@]}" install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null; then
    echo "Could not install ${missing[*]} with apt-get (see its messages above)." >&2
    echo "If another package manager held the lock for more than $wait s, let it finish" >&2
    echo "(or wait longer: APT_LOCK_TIMEOUT=SECONDS) and run this again." >&2
    return 1
  fi
}

# What building the driver and running it under CUPS takes.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libcups2-dev libcupsimage2-dev libpng-dev libjpeg-dev
  libpappl-dev libavahi-client-dev libcairo2-dev libpam0g-dev libcpp-httplib-dev nlohmann-json3-dev fonts-dejavu-core
  cups cups-client cups-bsd cups-filters cups-ppdc cups-ipp-utils ghostscript poppler-utils)
# What the tests add.
TEST_PACKAGES=(googletest libgtest-dev valgrind strace clang libclang-rt-dev curl iproute2 chromium chromium-driver
  python3-selenium)
# What building the Debian package adds.
PACKAGE_PACKAGES=(debhelper dpkg-dev lintian)
