#!/usr/bin/env bash
# Cross-builds talvo for 64-bit Windows into ./build-windows: installs what is missing, makes the
# SQLite amalgamation from the distribution's own sqlite3 source once (kept in
# build-windows/sqlite), stages the header-only libraries, and builds build-windows/talvo.exe and
# the test programs (and, with TALVO_WINDOWS_BENCH=ON, the benchmarks that run on Windows). Extra
# arguments go to `cmake --build` (for instance `--target talvo`).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
# The header-only libraries and GoogleTest's source come with the Linux build's packages.
bash scripts/deps.sh
bash scripts/windows-deps.sh
mkdir -p "$out"

# SQLite: the same version as the host's libsqlite3-dev.
deps=$out/deps
if [ ! -s "$deps/sqlite/sqlite3.c" ] || [ ! -s "$deps/sqlite/sqlite3.h" ]; then
  version=$(dpkg-query -W -f='${Version}' libsqlite3-dev)
  work=$(mktemp -d "$out/sqlite-source.XXXXXX")
  (
    cd "$work"
    apt-get source --download-only "sqlite3=$version" >/dev/null 2>&1 ||
      apt-get source --download-only "sqlite3=$version"
    dpkg-source --no-check -x ./*.dsc src >/dev/null
    mkdir amalgamation && cd amalgamation
    ../src/configure >/dev/null
    make sqlite3.c >/dev/null
  )
  mkdir -p "$deps/sqlite"
  cp "$work/amalgamation/sqlite3.c" "$work/amalgamation/sqlite3.h" "$deps/sqlite/"
  rm -rf "$work"
fi

# Header-only libraries: links to their own folders only.
mkdir -p "$deps/include"
for dir in fmt nlohmann CLI; do
  [ -d "/usr/include/$dir" ] || { echo "build-windows: /usr/include/$dir is missing" >&2; exit 1; }
  ln -sfn "/usr/include/$dir" "$deps/include/$dir"
done

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Optimised as the Linux build is, without its debug information (it would make every static
# program some 200 MB and slow every link).
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DTALVO_WIN_PATH_PREFIX=Z: \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DTALVO_WINDOWS_DEPS="$deps" \
  -DTALVO_BUILD_BENCH="${TALVO_WINDOWS_BENCH:-OFF}" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-test-run.sh" \
  "${launcher[@]}" >"$out/configure.log" || { cat "$out/configure.log"; exit 1; }
cmake --build "$out" "$@"
