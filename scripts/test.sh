#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, the same unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# the fuzz targets for a bounded time, and the web page's tests in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "build (Release)"
scripts/build.sh release

step "unit and integration tests (under a virtual X display for the web engine's tests)"
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --test-dir build/release --output-on-failure -j "$(nproc)"

step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTANDREL_SANITIZE=address,undefined \
      -DTANDREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$(nproc)" --target tandrel_tests
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 build/asan/tests/tandrel_tests

step "concurrency tests under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_SANITIZE=thread \
      -DTANDREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$(nproc)" --target tandrel_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/tandrel_tests --gtest_filter='*HandOver*:*Concurrency*'

step "fuzzing state blocks, curve JSON and the user-shapes file (${TANDREL_FUZZ_SECONDS:-60} s each)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_BUILD_FUZZ=ON \
      -DTANDREL_BUILD_TESTS=OFF -DTANDREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target tandrel_fuzz_state tandrel_fuzz_curve
for target in state curve; do
    mkdir -p "build/fuzz/corpus-$target"
    # New inputs go to the build folder; the seeds in tests/fuzz/corpus stay as they are.
    if ! build/fuzz/tests/fuzz/tandrel_fuzz_$target -max_total_time="${TANDREL_FUZZ_SECONDS:-60}" -max_len=16384 \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
            "build/fuzz/corpus-$target" "tests/fuzz/corpus/$target" >"build/fuzz/$target.log" 2>&1; then
        tail -n 60 "build/fuzz/$target.log"
        echo "fuzz $target: found a fault; the input is in build/fuzz/ (see build/fuzz/$target.log)"
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|new_units_added)' "build/fuzz/$target.log" | sed "s/^/$target: /"
done

if [ -d tests/web ]; then
    step "web page tests (headless Chromium)"
    node --test tests/web/
fi
