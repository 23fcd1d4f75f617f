#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs one test program through scripts/wine-run.sh with
# its standard error going to a file, copied out once the program has exited. Wine hands its own
# standard error (the Linux descriptor, whatever Windows handles the program passes) to every
# process it starts, detached ones too: a process a test leaves running would otherwise hold
# CTest's output pipe open, and CTest would wait on it until the test's time limit.
#
# Listing a program's tests (CTest does it before the run) runs nothing of the program's own but
# its list: a list that fails is the emulator refusing the start on a loaded machine, and is asked
# for again, a few times, before the failure stands.
set -uo pipefail
err=$(mktemp "${TMPDIR:-/tmp}/talvo-wine-err.XXXXXX")
listing=false
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=true
done
attempts=1
$listing && attempts=4
for attempt in $(seq "$attempts"); do
  status=0
  if $listing; then
    out=$("$(dirname "$0")/wine-run.sh" "$@" 2>"$err") || status=$?
    if [ "$status" -eq 0 ] || [ "$attempt" -eq "$attempts" ]; then
      printf '%s\n' "$out"
      break
    fi
    echo "listing the tests of $1 failed with status $status (attempt $attempt), asking again" >&2
    sleep "$attempt"
  else
    "$(dirname "$0")/wine-run.sh" "$@" 2>"$err" || status=$?
  fi
done
cat "$err" >&2
rm -f "$err"
exit "$status"
