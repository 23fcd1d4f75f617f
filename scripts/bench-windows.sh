#!/usr/bin/env bash
# Builds the Windows program and the two benchmarks that run on Windows (send_to_line_bench,
# hook_check_bench) and runs them under Wine, one Wine prefix made fresh for the run. Their
# arguments: the messages of send_to_line_bench (default 50) and the runs per figure of
# hook_check_bench (default 50); every start costs far more under Wine than on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."
messages=${1:-50}
runs=${2:-50}
TALVO_WINDOWS_BENCH=ON bash scripts/build-windows.sh --target talvo send_to_line_bench hook_check_bench
export TALVO_WINEPREFIX
TALVO_WINEPREFIX=$(mktemp -d "$PWD/build-windows/wine-prefix.XXXXXX")
cleanup() {
  WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -w 2>/dev/null || true
  rm -rf "$TALVO_WINEPREFIX"
}
trap cleanup EXIT
scripts/wine-run.sh build-windows/talvo.exe --version >/dev/null 2>&1
echo "== send_to_line_bench $messages"
scripts/wine-run.sh build-windows/bench/send_to_line_bench.exe "$messages"
echo "== hook_check_bench $runs"
scripts/wine-run.sh build-windows/bench/hook_check_bench.exe "$runs"
