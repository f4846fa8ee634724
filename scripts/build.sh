#!/usr/bin/env bash
# Configures and builds tandrel into build/<name> (default: build/release).
#   scripts/build.sh [name] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

name=${1:-release}
shift || true

jobs=$(nproc)
cmake -S . -B "build/$name" -G Ninja "$@" >/dev/null
cmake --build "build/$name" -j "$jobs"
