#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need. Safe to run again: it
# installs only what is missing.
set -euo pipefail

PACKAGES=(
    # build
    g++ cmake ninja-build pkg-config
    qt6-base-dev qt6-pdf-dev qt6-image-formats-plugins libboost1.81-dev libcurl4-openssl-dev
    libsqlite3-dev nlohmann-json3-dev libssl-dev libfmt-dev libcups2-dev libgtest-dev libgmock-dev
    # the program: fonts for documents, printing on Linux
    fonts-dejavu-core cups-client cups-bsd sqlite3
    # real peers of the tests: CUPS, an IPP printer, DNS-SD for it; the Windows cross compile
    cups cups-ipp-utils cups-filters dbus avahi-daemon mingw-w64 poppler-utils curl ca-certificates
    # the desktop as a person sees it
    xvfb xauth openbox trayer imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
