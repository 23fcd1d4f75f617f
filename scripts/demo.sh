#!/usr/bin/env bash
# Installs what is missing, builds the program (only the program: the test programs and the
# benchmarks are built by scripts/test.sh), then sends real messages between two perches in a
# throw-away home: one pushed live to a listening perch, one spooled while nobody listens.
set -euo pipefail
cd "$(dirname "$0")/.."
# TALVO_DEMO_PROGRAM runs the demo with another build of the program (scripts/demo-windows.sh).
if [ -n "${TALVO_DEMO_PROGRAM:-}" ]; then
  talvo=$TALVO_DEMO_PROGRAM
else
  bash scripts/deps.sh
  bash scripts/build.sh --target talvo
  talvo="$PWD/build/talvo"
fi

export QEL_HOME="$(mktemp -d)"
trap 'kill "${listener:-}" 2>/dev/null || true; rm -rf "$QEL_HOME"' EXIT

echo "== bob registers a perch and listens"
"$talvo" poll bob listen --setup > "$QEL_HOME/bob.out" 2> "$QEL_HOME/bob.err" &
listener=$!
until grep -q READY "$QEL_HOME/bob.err"; do sleep 0.1; done
cat "$QEL_HOME/bob.err"

echo "== alice sends bob a message; it is pushed over loopback TCP"
printf 'Hello bob, <b>are</b> you there?\nSecond line.' | "$talvo" send bob alice
sleep 0.5
echo "-- what bob's listener printed:"
cat "$QEL_HOME/bob.out"

echo "== bob stops listening; alice's next message waits in bob's spool"
kill "$listener"; wait "$listener" 2>/dev/null || true
echo 'Are you back?' | "$talvo" send bob alice

echo "== bob polls once and picks it up"
"$talvo" poll bob --once
