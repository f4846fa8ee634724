#!/usr/bin/env bash
# Sets up, builds and installs the plug-in into ~/.vst3, then renders the host tool's demo (a few
# bars of a chord over a noise bed) through the installed bundle with a factory preset.
#   scripts/run.sh ["Factory Preset Name"]     (default: "Classic Pump")
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-Classic Pump}

scripts/setup.sh
scripts/build.sh release

bundle=build/release/tandrel_artefacts/Release/VST3/tandrel.vst3
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/tandrel.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/tandrel.vst3"

mkdir -p build/demo
demo="$PWD/build/demo/tandrel-demo.wav"
build/release/tools/host/tandrel-host render "$HOME/.vst3/tandrel.vst3" --program "$program" --bpm 120 --out "$demo"
echo "Demo with \"$program\": $demo"
