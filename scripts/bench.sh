#!/usr/bin/env bash
# Builds the program and every benchmark of bench/ in release mode (in build-release/) and runs them one
# after the other. Each prints its figures as ratios against a baseline measured in the same run; the
# ratio lines are repeated at the end, and the whole output is kept in build-release/bench-latest.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
bash scripts/setup.sh
# The outside converters the content benchmark measures against (texttopdf comes with cups-filters).
BASELINES=(img2pdf wkhtmltopdf)
missing=()
for p in "${BASELINES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_BENCH=ON -DKESTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR"

out="$BUILD_DIR/bench-latest.txt"
{
    echo "machine: $(nproc) cores,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), $(uname -sr)"
    echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)  $(date -u '+%Y-%m-%d %H:%M UTC')"
} | tee "$out"
for source in bench/*_bench.cpp; do
    name=$(basename "$source" .cpp)
    echo | tee -a "$out"
    echo "== $name" | tee -a "$out"
    if [ ! -x "$BUILD_DIR/bench/kestrel_$name" ]; then
        echo "  (not built: bench/CMakeLists.txt has no kestrel_$name)" | tee -a "$out"
        continue
    fi
    "$BUILD_DIR/bench/kestrel_$name" 2>&1 | tee -a "$out"
done
echo
echo "== every ratio"
awk '/^== / { bench = $2; next } /ratio +[0-9.]+|difference |×/ { printf "%-20s%s\n", bench, $0 }' "$out"
