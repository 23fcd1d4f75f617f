#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs one test program through scripts/wine-run.sh with
# its standard output and standard error going to files, copied out once the program has exited.
# Wine hands its own standard error (the Linux descriptor, whatever Windows handles the program
# passes) to every process it starts, detached ones too: a process a test leaves running would
# otherwise hold CTest's output pipe open, and CTest would wait on it until the test's time limit.
#
# A test program prints its first line before it runs anything of its own. One that fails without
# printing a byte never ran: the emulator refused its start on a loaded machine. It is started
# again, a few times, before that failure stands; a program that printed anything is never run
# twice by this script.
set -uo pipefail
out=$(mktemp "${TMPDIR:-/tmp}/talvo-wine-out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/talvo-wine-err.XXXXXX")
attempts=4
for attempt in $(seq "$attempts"); do
  status=0
  "$(dirname "$0")/wine-run.sh" "$@" >"$out" 2>"$err" || status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq "$attempts" ]; then
    break
  fi
  echo "$1 failed with status $status before printing anything (attempt $attempt), starting it again" >&2
  sleep "$attempt"
done
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
