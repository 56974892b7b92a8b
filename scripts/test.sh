#!/usr/bin/env bash
# Sets up a fresh machine, builds, starts the real peers the tests use (CUPS, DNS-SD) and runs the
# whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [ -f scripts/test-peers.sh ]; then
    bash scripts/test-peers.sh start
    export KESTREL_REQUIRE_PEERS=1
fi
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 900
