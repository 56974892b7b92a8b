#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need. Safe to run again: it
# installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
    # build
    g++ cmake ninja-build pkg-config lld
    qt6-base-dev qt6-pdf-dev qt6-image-formats-plugins libboost1.81-dev libcurl4-openssl-dev
    libsqlite3-dev nlohmann-json3-dev libssl-dev libfmt-dev libcups2-dev libgtest-dev libgmock-dev
    # the program: fonts for documents, printing on Linux
    fonts-dejavu-core cups-client cups-bsd sqlite3 qt6-translations-l10n
    # real peers of the tests: CUPS, an IPP printer, DNS-SD for it; the Windows cross compile
    cups cups-ipp-utils cups-filters dbus avahi-daemon mingw-w64 wine64 poppler-utils curl ca-certificates openssl
    # the desktop as a person sees it
    xvfb xauth openbox trayer imagemagick xdotool fonts-noto-color-emoji
    # the desktop sessions' and the Wine test's helpers (free ports, a hand-written PDF, a site's socket)
    python3
    # the locale data the decimal-comma tests compile bg_BG.UTF-8 from
    locales
    # the browser of the browser tests
    chromium
    # the fuzzers: clang with libFuzzer (clang 14 cannot build the project with libstdc++ 12)
    clang-16 libclang-rt-16-dev llvm-16
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js drives the browser tests; a machine that has none gets Debian's.
[ -n "${KESTREL_SETUP_PROGRAM_ONLY:-}" ] || command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "setup: all packages present"
fi

# The browser tests' own npm packages (playwright-core, typescript; no browser download). Running the
# program needs none of them (KESTREL_SETUP_PROGRAM_ONLY=1, as scripts/run.sh sets).
if [ -n "${KESTREL_SETUP_PROGRAM_ONLY:-}" ]; then
    exit 0
fi
if [ -f tests/browser/package-lock.json ] && { [ ! -d tests/browser/node_modules/playwright-core ] ||
    [ ! -d tests/browser/node_modules/typescript ]; }; then
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
