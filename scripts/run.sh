#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts the program in console mode on localhost:8765.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the program: the tests, fuzzers and drills are built by scripts/test.sh, and the browser tests'
# npm packages are not needed to run it.
KESTREL_SETUP_PROGRAM_ONLY=1 bash scripts/setup.sh
TARGET=velmo-kestrel bash scripts/build.sh
exec build/velmo-kestrel --console "$@"
