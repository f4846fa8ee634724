#!/usr/bin/env bash
# Configures and builds tandrel into build/<name> (default: build/release).
#   scripts/build.sh [name] [extra cmake arguments...]
# Shows the steps and the build's progress; the compilers' full output goes to
# build/<name>/build.log, whose end is shown when a step fails. The exit status is the failing
# step's. CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

name=${1:-release}
shift || true

dir="build/$name"
log="$dir/build.log"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
mkdir -p "$dir"
: >"$log"

# Long lines (compiler command lines) are cut when shown; the log keeps them whole.
shorten() { awk '{ if (length($0) > 300) print substr($0, 1, 300) " [...]"; else print }'; }

fail() {
    local status=$1 what=$2 lines first
    echo
    echo "build: $what failed (exit status $status). Last lines of $log:"
    echo "----"
    tail -n 40 "$log" | shorten
    echo "----"
    # The first errors, when the tail does not reach back to them (a parallel build goes on with
    # other files after the first failure).
    lines=$(wc -l <"$log")
    first=$(grep -nE '(^FAILED: |error:)' "$log" | head -n 1 | cut -d: -f1)
    if [ -n "$first" ] && ((first <= lines - 40)); then
        echo "First errors in the log:"
        grep -nE '(^FAILED: |error:)' "$log" | head -n 10 | shorten
    fi
    echo "Full log: $log"
    exit "$status"
}

# Reads the build's output: every line goes to the log; ninja's "[done/total]" lines become a
# progress display (one line updated in place on a terminal, a line per tenth otherwise).
progress() {
    local line n total pct shown=-1 drawn=0
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\]\  ]] || continue
        n=${BASH_REMATCH[1]}
        total=${BASH_REMATCH[2]}
        pct=$((100 * n / total))
        if [ -t 1 ]; then
            printf '\r  %3d%% (%d/%d)' "$pct" "$n" "$total"
            drawn=1
        elif ((pct / 10 > shown)); then
            shown=$((pct / 10))
            printf '  %3d%% (%d/%d)\n' "$pct" "$n" "$total"
        fi
    done
    if ((drawn)); then printf '\n'; fi
}

start=$SECONDS
echo "build: configuring $dir (full log: $log)"
status=0
cmake -S . -B "$dir" -G Ninja "$@" >>"$log" 2>&1 || status=$?
((status == 0)) || fail "$status" "configuring"

echo "build: compiling with $jobs jobs"
set +e
cmake --build "$dir" -j "$jobs" 2>&1 | progress
status=${PIPESTATUS[0]}
set -e
((status == 0)) || fail "$status" "compiling"

echo "build: $dir built in $((SECONDS - start)) s"
