#!/usr/bin/env bash
# Sets up, builds and runs the main job in octave-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${CORVALE_BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$(nproc)"
octave-cli --no-gui --norc --no-history --quiet --eval "addpath('$BUILD'); source('scripts/demo.m');"
