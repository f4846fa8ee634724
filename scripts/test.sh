#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests, the standard VST3 validators on
# the bundle, the same unit tests under AddressSanitizer + UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, the fuzz targets for a bounded time, and the web page's
# tests in headless Chromium.
#
# Environment:
#   TANDREL_JUCE8_DIR        a JUCE 8 source tree: the plug-in, host tool and tests are also built
#                            against it (build/juce8) and tested there, the validators run on that
#                            bundle too, and a test checks that both bundles render the same bits
#                            and read each other's saved states. Unset: the JUCE 8 path is skipped.
#   TANDREL_VALIDATORS_DIR   a folder with vst3-validator, pluginval and pluginval-alloc (default:
#                            ../shared/tools, when it exists); without them the validators are
#                            skipped.
#   TANDREL_PLUGINVAL_SEEDS  the random seeds pluginval runs with, without its GUI tests (default
#                            "1..30"; "a..b" or a list).
#   TANDREL_FUZZ_SECONDS     how long each fuzz target runs (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n=== %s (%s) ===\n' "$*" "$(date +%T)"; }

# The JUCE 8 tree, if one was given: a relative path is taken from the project's root.
juce8_dir=""
juce8_note="JUCE 8 path: skipped (set TANDREL_JUCE8_DIR to a JUCE 8 source tree to build and test it)"
if [ -n "${TANDREL_JUCE8_DIR:-}" ]; then
    if ! juce8_dir=$(cd "$TANDREL_JUCE8_DIR" 2>/dev/null && pwd) || [ ! -f "$juce8_dir/CMakeLists.txt" ] \
        || ! grep -Eq 'project\(JUCE VERSION 8\.' "$juce8_dir/CMakeLists.txt"; then
        echo "TANDREL_JUCE8_DIR=$TANDREL_JUCE8_DIR is not a JUCE 8 source tree" >&2
        exit 2
    fi
    juce8_note="JUCE 8 path: will be built and tested against $juce8_dir"
fi

validators_dir="${TANDREL_VALIDATORS_DIR:-../shared/tools}"
validators_note="validators: skipped ($validators_dir has no vst3-validator, pluginval and pluginval-alloc)"
if [ -x "$validators_dir/vst3-validator" ] && [ -x "$validators_dir/pluginval" ] && [ -x "$validators_dir/pluginval-alloc" ]; then
    validators_dir=$(cd "$validators_dir" && pwd)
    validators_note="validators: run from $validators_dir"
else
    validators_dir=""
fi

echo "$juce8_note"
echo "$validators_note"

# Validator failures are reported at the end, after the other steps have run.
validators_failed=()
finish() {
    local status=$?
    if [ -n "${x_pid:-}" ]; then
        kill "$x_pid" 2>/dev/null || true
    fi
    if [ -n "${web_pid:-}" ] && [ ! -f "${web_status:-/nonexistent}" ]; then
        pkill -P "$web_pid" 2>/dev/null || true
    fi
    if ((${#validators_failed[@]})); then
        printf '\nvalidator check failed: %s\n' "${validators_failed[@]}"
        status=1
    fi
    if [ -n "${web_failed:-}" ]; then
        printf '\nweb page tests failed (see %s)\n' "$web_log"
        status=1
    fi
    if [ -n "$juce8_dir" ] && [[ $juce8_note == *"will be"* ]]; then
        juce8_note="JUCE 8 path: NOT completed (the run stopped before its tests had passed)"
    fi
    printf '\n=== %s (after %d min %d s) ===\n%s\n%s\n' "$([ "$status" -eq 0 ] && echo "all passed" || echo "FAILED")" \
        $((SECONDS / 60)) $((SECONDS % 60)) "$juce8_note" "$validators_note"
    exit "$status"
}
trap finish EXIT

scripts/setup.sh

jobs=$(nproc)
bundle_of() { echo "build/$1/tandrel_artefacts/Release/VST3/tandrel.vst3"; }

# One virtual X display for every step that needs one, started before the first of them. Xvfb
# picks a free display number itself (-displayfd), which runs side by side cannot race for as they
# do with xvfb-run -a (a run whose server lost the race used another's display, and xvfb-run then
# failed it at exit after the command had passed). The server ends with the run.
x_pid=""
x_display=""
start_x() {
    [ -z "$x_display" ] || return 0
    mkdir -p build
    local display_file=build/x-display
    rm -f "$display_file"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >build/xvfb.log 2>&1 &
    x_pid=$!
    disown "$x_pid" # not one of the jobs that a bare `wait` waits for
    until [ -s "$display_file" ]; do
        if ! kill -0 "$x_pid" 2>/dev/null; then
            echo "Xvfb did not start (see build/xvfb.log)" >&2
            return 1
        fi
        sleep 0.1
    done
    x_display=":$(head -n 1 "$display_file")"
}
# Call start_x in the script's own shell first: a subshell's start is its own.
in_x() {
    start_x
    DISPLAY="$x_display" XAUTHORITY=/dev/null "$@"
}

# The page's tests need no build: they run in the background beside the builds (JUCE 7, then
# JUCE 8), which are bound by the compiler, and the ctest steps start only once they have ended:
# those steps' web-view tests start web engines too, which a browser per core beside them starves.
# Their outcome is shown before the first ctest step; a failure fails the run at its end.
web_log=build/web-tests.log
web_status=build/web-tests.status
web_pid=""
if [ -d tests/web ]; then
    mkdir -p build
    rm -f "$web_status"
    (
        status=0
        # Each test drives its own page; at least two run side by side, also on two cores.
        node --test --test-concurrency="$((jobs > 2 ? jobs - 1 : 2))" tests/web/ >"$web_log" 2>&1 || status=$?
        echo "$status" >"$web_status"
    ) &
    web_pid=$!
    echo "web page tests (headless Chromium): running in the background, log in $web_log"
fi

step "build (Release, JUCE 7)"
scripts/build.sh release

if [ -n "$juce8_dir" ]; then
    step "build (Release, JUCE 8 from $juce8_dir)"
    # JUCE builds its juceaide tool while configuring; keep that to the same number of jobs.
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs scripts/build.sh juce8 -DJUCE_DIR="$juce8_dir" -DTANDREL_BUILD_BENCH=OFF
fi

web_failed=""
if [ -n "$web_pid" ]; then
    step "web page tests (headless Chromium; log in $web_log)"
    while [ ! -f "$web_status" ]; do sleep 1; done
    grep -E '^# (tests|pass|fail)' "$web_log" || true
    if [ "$(cat "$web_status")" != 0 ]; then
        grep -E '^not ok' "$web_log" || true
        tail -n 60 "$web_log"
        echo "web page tests: FAILED (see $web_log); the other steps run on"
        web_failed=1
    fi
fi

step "unit and integration tests (JUCE 7; under a virtual X display for the web engine's tests)"
start_x
# A test that hangs fails when it has run this long, instead of holding the run up for good; the
# slowest take a few minutes on a loaded two-core machine.
test_timeout=1200
in_x ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout "$test_timeout"

if [ -n "$juce8_dir" ]; then
    step "unit and integration tests (JUCE 8), and the JUCE 7 and JUCE 8 bundles against each other"
    TANDREL_OTHER_VST3="$PWD/$(bundle_of release)" in_x ctest --test-dir build/juce8 --output-on-failure -j "$jobs" --timeout "$test_timeout"
    juce8_note="JUCE 8 path: built and tested against $juce8_dir"
fi

if [ -n "$validators_dir" ]; then
    # Every check runs; the step fails at its end if any failed.
    seeds=${TANDREL_PLUGINVAL_SEEDS:-1..30}
    if [[ $seeds =~ ^([0-9]+)\.\.([0-9]+)$ ]]; then
        seeds=$(seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
    fi
    # pluginval fails a run whose tests print nothing for this long (its default, 30 s, is short for
    # a test that opens the editor on a loaded machine); a hang still ends the run.
    pluginval_timeout=600000
    # pluginval now and then dies of a segmentation fault in its own main thread, with no check
    # failed: its VST3 hosting (JUCE's) keeps the plug-in's file descriptors in a run-loop object
    # that it frees with the last plug-in instance, while a callback for one of them that became
    # ready in the same poll is still queued; that callback then looks the descriptor up in the
    # freed map (a core shows exactly that lookup, from the main loop, with no frame of the
    # plug-in's). It needs the instance to be deleted in the same turn of the loop as an event of
    # the plug-in's arrives, so it comes more often on a loaded machine: a few runs in a hundred
    # with a busy loop per core. pluginval then exits with the signal, or with 1 after printing
    # "Segmentation fault". Such a run is said and repeated, four times at most. A check that
    # fails, fails.
    crashed_without_failure() {
        local log=$1 status=$2
        { [ "$status" -gt 128 ] || grep -q 'Segmentation fault' "$log"; } && ! grep -qE '!!!|FAILED' "$log"
    }
    run_pluginval() {
        local log=$1 status=0 attempt
        shift
        for attempt in 1 2 3 4 5; do
            status=0
            in_x "$@" >"$log" 2>&1 || status=$?
            if [ "$status" -eq 0 ] || [ "$attempt" -eq 5 ] || ! crashed_without_failure "$log" "$status"; then
                break
            fi
            echo "$(basename "$1") crashed (status $status) with no check failed ($log); running it again"
            mv "$log" "$log.crashed-$attempt"
        done
        return "$status"
    }

    validate() {
        local name=$1 bundle=$2 pluginval=$3
        local log="build/validators/$name"
        mkdir -p "$log"

        if "$validators_dir/vst3-validator" -e "$bundle" >"$log/vst3-validator.log" 2>&1; then
            echo "$name: vst3-validator -e: passed"
        else
            echo "$name: vst3-validator -e: FAILED"
            grep -E '\[(Failed|ERROR)\]|FAILED|Error' "$log/vst3-validator.log" | head -n 20 || true
            validators_failed+=("$name vst3-validator")
        fi

        # A fixed seed: pluginval picks a new one each run otherwise, and the outcome with it.
        if run_pluginval "$log/pluginval-gui.log" "$validators_dir/$pluginval" --strictness-level 10 \
                --random-seed 1 --timeout-ms "$pluginval_timeout" --validate "$bundle"; then
            echo "$name: $pluginval, strictness 10 with the GUI tests (seed 1): passed"
        else
            echo "$name: $pluginval, strictness 10 with the GUI tests (seed 1): FAILED"
            grep -E '!!!|FAILED' "$log/pluginval-gui.log" | head -n 20 || true
            validators_failed+=("$name $pluginval (GUI)")
        fi

        # The seeds run side by side, as many at once as there are cores; each notes its status.
        local seed bad=() running=0 status
        for seed in $seeds; do
            (
                status=0
                run_pluginval "$log/pluginval-seed-$seed.log" "$validators_dir/$pluginval" --strictness-level 10 \
                    --skip-gui-tests --random-seed "$seed" --timeout-ms "$pluginval_timeout" --validate "$bundle" || status=$?
                echo "$status" >"$log/pluginval-seed-$seed.status"
            ) &
            running=$((running + 1))
            if [ "$running" -ge "$jobs" ]; then
                wait -n
                running=$((running - 1))
            fi
        done
        wait
        for seed in $seeds; do
            if [ "$(cat "$log/pluginval-seed-$seed.status")" != 0 ]; then
                bad+=("$seed")
                grep -E '!!!|FAILED' "$log/pluginval-seed-$seed.log" | sed "s/^/seed $seed: /" | head -n 5 || true
            fi
        done
        if ((${#bad[@]})); then
            echo "$name: $pluginval, strictness 10, seeds $(echo $seeds | tr ' ' ','): FAILED for seeds ${bad[*]}"
            validators_failed+=("$name $pluginval (seeds ${bad[*]})")
        else
            echo "$name: $pluginval, strictness 10, seeds $(echo $seeds | tr ' ' ','): passed"
        fi
    }

    # JUCE 7.0.5's own VST3 client allocates on the audio thread (a channel map per bus and
    # block), which pluginval-alloc's allocation test would report; a JUCE 8 bundle is checked
    # with it.
    step "validators on the JUCE 7 bundle (logs in build/validators/juce7)"
    validate juce7 "$(bundle_of release)" pluginval
    if [ -n "$juce8_dir" ]; then
        step "validators on the JUCE 8 bundle (logs in build/validators/juce8)"
        validate juce8 "$(bundle_of juce8)" pluginval-alloc
    fi
fi

# One clang build serves the sanitizers' unit tests and the fuzz targets (its code is instrumented
# for both); line tables are all the reports need.
step "unit tests under AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
CC=clang CXX=clang++ cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
      -DTANDREL_SANITIZE=address,undefined -DTANDREL_BUILD_FUZZ=ON -DTANDREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$jobs" --target tandrel_tests tandrel_fuzz_state tandrel_fuzz_curve
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_OPTIONS=detect_leaks=1 build/sanitize/tests/tandrel_tests

step "concurrency tests and the state stress test through the VST3 boundary under ThreadSanitizer"
# (A debug build: it compiles in about half the time, and the races it finds are the same.)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTANDREL_SANITIZE=thread \
      -DTANDREL_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target tandrel_concurrency_tests tandrel_VST3
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan-suppressions.txt" build/tsan/tests/tandrel_concurrency_tests
# The bundle built with the sanitizer, loaded by the release build's host test with the sanitizer's
# runtime preloaded: the plug-in's code (JUCE's client included) is checked, the host's is not.
in_x env TANDREL_VST3="$PWD/build/tsan/tandrel_artefacts/Debug/VST3/tandrel.vst3" TANDREL_STATE_STRESS_SECONDS=3 \
    TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=$PWD/tests/tsan-suppressions.txt" \
    LD_PRELOAD="$(c++ -print-file-name=libtsan.so)" \
    build/release/tests/tandrel_host_tests --gtest_filter='HostedStateStress.*'

step "fuzzing state blocks, curve JSON and the user-shapes file (${TANDREL_FUZZ_SECONDS:-60} s each, side by side)"
fuzz() {
    local target=$1
    mkdir -p "build/sanitize/corpus-$target"
    # New inputs go to the build folder; the seeds in tests/fuzz/corpus stay as they are. An input
    # that runs for a minute hangs (-timeout); none takes that long on a loaded machine otherwise.
    build/sanitize/tests/fuzz/tandrel_fuzz_$target -max_total_time="${TANDREL_FUZZ_SECONDS:-60}" -max_len=16384 \
        -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/sanitize/ \
        "build/sanitize/corpus-$target" "tests/fuzz/corpus/$target" >"build/sanitize/fuzz-$target.log" 2>&1
}
fuzz state & state_fuzzer=$!
fuzz curve & curve_fuzzer=$!
fuzz_failed=0
for target in state curve; do
    pid_var=${target}_fuzzer
    if ! wait "${!pid_var}"; then
        tail -n 60 "build/sanitize/fuzz-$target.log"
        echo "fuzz $target: found a fault; the input is in build/sanitize/ (see build/sanitize/fuzz-$target.log)"
        fuzz_failed=1
    fi
    grep -E '^stat::(number_of_executed_units|new_units_added)' "build/sanitize/fuzz-$target.log" | sed "s/^/$target: /" || true
done
[ "$fuzz_failed" = 0 ]
