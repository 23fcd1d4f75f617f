#!/usr/bin/env bash
# The README's demo (scripts/demo.sh) with the Windows program under Wine: one message pushed to a
# listening perch and printed, one spooled and picked up by `poll --once`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh --target talvo
export TALVO_WINEPREFIX
TALVO_WINEPREFIX=$(mktemp -d "$PWD/build-windows/wine-prefix.XXXXXX")
runner=$(mktemp "$PWD/build-windows/talvo-under-wine.XXXXXX")
cleanup() {
  WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$TALVO_WINEPREFIX /usr/lib/wine/wineserver -w 2>/dev/null || true
  rm -rf "$TALVO_WINEPREFIX" "$runner"
}
trap cleanup EXIT
# The demo's home is a Linux path; the Windows program sees it on Wine's Z: drive.
cat > "$runner" <<RUNNER
#!/usr/bin/env bash
case "\${QEL_HOME:-}" in /*) export QEL_HOME="Z:\$QEL_HOME" ;; esac
exec "$PWD/scripts/wine-run.sh" "$PWD/build-windows/talvo.exe" "\$@"
RUNNER
chmod +x "$runner"
scripts/wine-run.sh build-windows/talvo.exe --version >/dev/null 2>&1
TALVO_DEMO_PROGRAM=$runner bash scripts/demo.sh
