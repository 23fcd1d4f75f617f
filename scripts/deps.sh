#!/usr/bin/env bash
# Installs the Debian packages talvo needs to build and test, only those that are missing.
set -euo pipefail
packages=(g++ cmake ninja-build git libsqlite3-dev nlohmann-json3-dev libcli11-dev libfmt-dev libgtest-dev util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
