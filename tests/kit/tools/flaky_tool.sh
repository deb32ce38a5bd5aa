#!/bin/sh
# SPDX-License-Identifier: MIT
# A flaky tool for the kit's tests: runs the subject under the test tracer,
# which makes the exec-on-old-tid mistake in every second run (counted in
# COUNTER; runs one at a time).
#   flaky_tool.sh COUNTER EVENTS [--] SUBJECT ARGS...
counter=$1
events=$2
shift 2
[ "$1" = "--" ] && shift
runs=$(cat "$counter" 2>/dev/null || echo 0)
runs=$((runs + 1))
echo "$runs" > "$counter"
if [ $((runs % 2)) -eq 0 ]; then
  exec "$QUARN_TEST_TRACER" --events "$events" --mistake exec-on-old-tid -- "$@"
fi
exec "$QUARN_TEST_TRACER" --events "$events" -- "$@"
