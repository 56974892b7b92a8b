#!/usr/bin/env bash
# Configures (once) and builds the program and its tests in build/; with TARGET set, only that target
# (scripts/run.sh builds only the program).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" "$@"
fi
if [ -n "${TARGET:-}" ]; then
    cmake --build "$BUILD_DIR" --target "$TARGET"
else
    cmake --build "$BUILD_DIR"
fi
