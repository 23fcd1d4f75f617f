#!/usr/bin/env bash
# Configures and builds into ./build: everything, or what the arguments to `cmake --build` name
# (for instance `--target talvo`).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build "$@"
