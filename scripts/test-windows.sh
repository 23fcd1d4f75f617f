#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and runs their suites under Wine through
# CTest, all programs of the run sharing one Wine prefix made fresh for it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
export TALVO_WINEPREFIX
TALVO_WINEPREFIX=$(mktemp -d "$PWD/build-windows/wine-prefix.XXXXXX")
cleanup() {
  WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -w 2>/dev/null || true
  rm -rf "$TALVO_WINEPREFIX"
}
trap cleanup EXIT
# The prefix is made once, before the parallel runs start sharing it, and its server (with the
# services it starts) is kept for the whole run: a server that ends while no program runs would
# start them again for a later test, whose output they would then hold open.
WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -p >/dev/null 2>&1
scripts/wine-run.sh build-windows/talvo.exe --version >/dev/null 2>&1
echo "== suites left out on Windows, with the reason (each shows as a skipped test):"
grep -o 'Windows: .* left out: .*' build-windows/configure.log | sed 's/^Windows: /  /' || true
# Under Wine a test can fail once for the emulator's own reasons on a loaded machine (a start it
# refuses, a process it holds up): a failed test runs once more, its first failure is printed with
# its output as it happens and listed again at the end. A test that fails twice fails the run.
status=0
ctest --test-dir build-windows --output-on-failure -j "$(nproc)" --repeat until-pass:2 || status=$?
failed_once=$(awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3} /^Test Failed\./{print name}' \
  build-windows/Testing/Temporary/LastTest.log | sort -u)
if [ -n "$failed_once" ]; then
  echo "== tests that failed an attempt under Wine:"
  printf '  %s\n' $failed_once
fi
exit "$status"
