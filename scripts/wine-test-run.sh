#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs one test program through scripts/wine-run.sh with
# its standard error going to a file, copied out once the program has exited. Wine hands its own
# standard error (the Linux descriptor, whatever Windows handles the program passes) to every
# process it starts, detached ones too: a process a test leaves running would otherwise hold
# CTest's output pipe open, and CTest would wait on it until the test's time limit.
set -uo pipefail
err=$(mktemp "${TMPDIR:-/tmp}/talvo-wine-err.XXXXXX")
status=0
"$(dirname "$0")/wine-run.sh" "$@" 2>"$err" || status=$?
cat "$err" >&2
rm -f "$err"
exit "$status"
