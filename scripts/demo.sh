#!/usr/bin/env bash
# Installs what is missing, builds, and runs talvo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
./build/talvo --version
