#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and starts it: in the tray on a desktop (a display is
# set), in console mode on localhost:8765 otherwise. Arguments go to the program (--console forces the
# console mode).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the program: the tests, fuzzers and drills are built by scripts/test.sh, and the browser tests'
# npm packages are not needed to run it.
KESTREL_SETUP_PROGRAM_ONLY=1 bash scripts/setup.sh
TARGET=velmo-kestrel bash scripts/build.sh
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec build/velmo-kestrel "$@"
fi
exec build/velmo-kestrel --console "$@"
