#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang, libFuzzer, AddressSanitizer and UBSan (in build-fuzz/,
# or $KESTREL_FUZZ_BUILD) and runs each for the given number of seconds (default 300):
#
#     bash scripts/fuzz.sh [SECONDS] [TARGET...]      targets: http_head ipp_decode ws_message
#     bash scripts/fuzz.sh --build-only               only build them
#
# Inputs that reach new code are kept in <build>/corpus/<target>/ (the seeds of tests/fuzz/corpus/ are
# read, never written); a crashing input lands in <build>/crashes/<target>/ and the script fails.
# Replay one with <build>/tests/fuzz/<target>_fuzz FILE, or copy it into tests/fuzz/corpus/<target>/
# once fixed, so every CI run replays it. Exits 77 (skipped) when no clang 15 or later with libFuzzer is
# installed (Debian: clang-16 libclang-rt-16-dev), 1 instead when KESTREL_REQUIRE_PEERS=1.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KESTREL_FUZZ_BUILD:-build-fuzz}
build=1 run=1
case "${1:-}" in
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;  # CTest: fuzz.build made it already
esac
seconds=${1:-300}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http_head ipp_decode ws_message)

# std::source_location with libstdc++ 12 needs clang 15 or later.
find_clang() {
    for v in 19 18 17 16 15; do
        if command -v "clang++-$v" >/dev/null 2>&1; then echo "$v"; return; fi
    done
    if command -v clang++ >/dev/null 2>&1; then
        local major
        major=$(clang++ -dumpversion | cut -d. -f1)
        [ "$major" -ge 15 ] && echo "" && return
    fi
    return 1
}
# A missing compiler skips (77), unless KESTREL_REQUIRE_PEERS=1 says the machine must have one (CI).
skip() {
    if [ "${KESTREL_REQUIRE_PEERS:-}" = 1 ]; then
        echo "fuzz: $1 (required)" >&2
        exit 1
    fi
    echo "fuzz: $1 — skipped"
    exit 77
}
if ! version=$(find_clang); then
    skip "no clang 15 or later (Debian: apt-get install clang-16 libclang-rt-16-dev)"
fi
suffix=${version:+-$version}
CXX="clang++$suffix" CC="clang$suffix"
# Stack traces with names: the symbolizer of the same LLVM.
for s in "/usr/lib/llvm-${version:-$(clang++ -dumpversion | cut -d. -f1)}/bin/llvm-symbolizer" "$(command -v llvm-symbolizer${suffix} || true)" "$(command -v llvm-symbolizer || true)"; do
    if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH="$s"; break; fi
done
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
if ! "$CXX" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    skip "$CXX has no libFuzzer (Debian: libclang-rt${suffix}-dev)"
fi

if [ $build -eq 1 ]; then
    if [ ! -f "$BUILD_DIR/build.ninja" ]; then
        # Optimised, without assert(): Boost.Beast 1.81 asserts wrongly on a chunked body's end split
        # across reads (boostorg/beast#2861); the sanitizers catch what matters. Line tables (-g1) are
        # all a crash's stack needs, and compile a fifth faster than full debug information.
        CC=$CC CXX=$CXX cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_FUZZ=ON \
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
            "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
            >/dev/null
    fi
    cmake --build "$BUILD_DIR" --target "${targets[@]/%/_fuzz}"
fi
[ $run -eq 1 ] || exit 0

status=0
for t in "${targets[@]}"; do
    exe="$BUILD_DIR/tests/fuzz/${t}_fuzz"
    corpus="$BUILD_DIR/corpus/$t" crashes="$BUILD_DIR/crashes/$t"
    mkdir -p "$corpus" "$crashes"
    dict=()
    [ -f "tests/fuzz/$t.dict" ] && dict=("-dict=tests/fuzz/$t.dict")
    echo "== $t for ${seconds}s"
    if ! LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
        "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$crashes/" "${dict[@]}" "$corpus" "tests/fuzz/corpus/$t"; then
        echo "fuzz: $t found a failing input in $crashes/"
        status=1
    fi
done
exit $status
