#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A tool that runs COMMAND, which writes the events file EVENTS, then keeps a
# copy of that file in DIR (the kit removes a passing run's), and ends as
# COMMAND ended, by the same signal if one ended it.
#
#   keeps_events.sh DIR EVENTS -- COMMAND...
dir=$1
events=$2
shift 3
"$@"
status=$?
cp "$events" "$dir/events-$$.jsonl" || exit 71
if [ "$status" -gt 128 ]; then
  kill -s "$((status - 128))" $$
fi
exit "$status"
