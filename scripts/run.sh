#!/usr/bin/env bash
# Sets up, builds and installs the plug-in into ~/.vst3, then renders the host tool's demo (a few
# bars of a chord over a noise bed) through the installed bundle with a factory preset.
#   scripts/run.sh ["Factory Preset Name"]     (default: "Classic Pump")
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-Classic Pump}

step() { printf '\n==> %s\n' "$*"; }

step "1/4 Setting up packages"
scripts/setup.sh
echo "setup: done"

step "2/4 Building the plug-in and the host tool"
scripts/build.sh release

step "3/4 Installing"
bundle=build/release/tandrel_artefacts/Release/VST3/tandrel.vst3
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/tandrel.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/tandrel.vst3"

step "4/4 Rendering the demo with \"$program\""
mkdir -p build/demo
demo="$PWD/build/demo/tandrel-demo.wav"
build/release/tools/host/tandrel-host render "$HOME/.vst3/tandrel.vst3" --program "$program" --bpm 120 --out "$demo"
echo
echo "Demo with \"$program\": $demo"
