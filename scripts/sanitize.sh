#!/usr/bin/env bash
# Builds the server tests, the drills and the fuzz replays with AddressSanitizer, LeakSanitizer and UBSan
# (-DKESTREL_SANITIZE=ON, in build-asan/) and runs them. A child process that leaks (the drill server
# stops cleanly at the end of each drill) ends with a non-zero status, which fails its drill.
#
#     bash scripts/sanitize.sh [extra ctest arguments]
# KESTREL_SOAK_SECONDS sets the soak's length (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}
bash scripts/setup.sh
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON
fi

targets=(kestrel_drill_server http_head_fuzz_replay ipp_decode_fuzz_replay ws_message_fuzz_replay)
for source in tests/server/*_test.cpp tests/drills/*_test.cpp; do
    targets+=("$(basename "$source" .cpp)")
done
cmake --build "$BUILD_DIR" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
if [ -f scripts/test-peers.sh ]; then
    bash scripts/test-peers.sh start || echo "sanitize: test peers not started; the tests that need them skip"
fi
ctest --test-dir "$BUILD_DIR" -L '^(server|drills|fuzz-replay)$' --output-on-failure -j"$(nproc)" --timeout 1200 "$@"
