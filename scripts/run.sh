#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts the program in console mode on localhost:8765.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec build/velmo-kestrel --console
