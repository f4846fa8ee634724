#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, the same unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# and the web page's tests in headless Chromium.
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

if [ -d tests/web ]; then
    step "web page tests (headless Chromium)"
    node --test tests/web/
fi
