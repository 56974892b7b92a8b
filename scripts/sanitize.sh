#!/usr/bin/env bash
# Builds the server tests, the drills and the fuzz replays with AddressSanitizer, LeakSanitizer and UBSan
# (-DKESTREL_SANITIZE=ON, in build-asan/) and runs them. A child process that leaks (the drill server
# stops cleanly at the end of each drill) ends with a non-zero status, which fails its drill.
# Then the server tests and the drills again with ThreadSanitizer (-DKESTREL_TSAN=ON, in build-tsan/):
# any data race fails the test it shows up in.
#
#     bash scripts/sanitize.sh [extra ctest arguments]
# KESTREL_SOAK_SECONDS sets the soak's length (default 60); SANITIZERS="asan" or "tsan" runs only one.
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZERS=${SANITIZERS:-asan tsan}
bash scripts/setup.sh
if [ -f scripts/test-peers.sh ]; then
    bash scripts/test-peers.sh start || echo "sanitize: test peers not started; the tests that need them skip"
fi

server_targets=(kestrel_drill_server)
for source in tests/server/*_test.cpp tests/drills/*_test.cpp; do
    server_targets+=("$(basename "$source" .cpp)")
done

# build_and_test FOLDER CMAKE_OPTION LABELS TARGETS... -- CTEST_ARGUMENTS...
build_and_test() {
    local dir=$1 option=$2 labels=$3
    shift 3
    local targets=()
    while [ "$1" != "--" ]; do
        targets+=("$1")
        shift
    done
    shift
    if [ ! -f "$dir/build.ninja" ]; then
        # Line tables (-g1) are all the sanitizers' reports need, and compile faster than full -g.
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 "$option"
    fi
    cmake --build "$dir" --target "${targets[@]}"
    # The three-minute keep-alive drill runs in the main suite; here it would only repeat an idle wait.
    ctest --test-dir "$dir" -L "$labels" -E "${SKIP_TESTS:-^drills\.long_wait_test\$}" --output-on-failure -j"$(nproc)" \
        --timeout 1200 "$@"
}

if [[ " $SANITIZERS " == *" asan "* ]]; then
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    build_and_test "${BUILD_DIR:-build-asan}" -DKESTREL_SANITIZE=ON '^(server|drills|fuzz-replay)$' \
        "${server_targets[@]}" http_head_fuzz_replay ipp_decode_fuzz_replay ws_message_fuzz_replay -- "$@"
fi

if [[ " $SANITIZERS " == *" tsan "* ]]; then
    # A race report fails its test (exit code 66), also in the drill server child.
    # die_after_fork=0: the conversion helper is started by fork and exec from a process with threads;
    # the child runs nothing of ours before exec, which TSan cannot tell from a forked child with threads.
    export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    # The soak has had its full length under AddressSanitizer; here it runs long enough to mix its traffic.
    export KESTREL_SOAK_SECONDS=${KESTREL_SOAK_SECONDS:-20}
    # The ceilings drill times its pings against a budget that the tenfold slower TSan build cannot
    # meet; it runs in the main suite and under AddressSanitizer.
    SKIP_TESTS='^drills\.(long_wait_test|ceilings_test)$' \
        build_and_test "${TSAN_BUILD_DIR:-build-tsan}" -DKESTREL_TSAN=ON '^(server|drills)$' "${server_targets[@]}" -- "$@"
fi
