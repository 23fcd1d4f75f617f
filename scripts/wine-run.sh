#!/usr/bin/env bash
# Runs one Windows program under Wine (CTest's emulator for the Windows build). The Wine prefix
# is TALVO_WINEPREFIX, which scripts/test-windows.sh makes fresh for each run and shares between
# the run's programs; without it a throw-away prefix is made for this one program.
set -euo pipefail
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "${TALVO_WINEPREFIX:-}" ]; then
  export WINEPREFIX=$TALVO_WINEPREFIX
  exec "$wine" "$@"
fi
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/talvo-wine.XXXXXX")
export WINEPREFIX
status=0
"$wine" "$@" || status=$?
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
rm -rf "$WINEPREFIX"
exit "$status"
