#!/bin/sh
# SPDX-License-Identifier: MIT
# A tool for the kit's tests that writes its report in its first run alone:
# runs the subject under the test tracer the first time (counted in COUNTER;
# runs one at a time), and bare, writing no report, every time after.
#   reports_once.sh COUNTER EVENTS [--] SUBJECT ARGS...
counter=$1
events=$2
shift 2
[ "$1" = "--" ] && shift
runs=$(cat "$counter" 2>/dev/null || echo 0)
echo $((runs + 1)) > "$counter"
[ "$runs" -eq 0 ] && exec "$QUARN_TEST_TRACER" --events "$events" -- "$@"
exec "$@"
