#!/usr/bin/env bash
# Sets up, builds and installs the plug-in into ~/.vst3.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release

bundle=build/release/tandrel_artefacts/Release/VST3/tandrel.vst3
mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/tandrel.vst3"
cp -r "$bundle" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/tandrel.vst3"
