#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A tool that runs the command the first time it is started, and the second
# time writes its pid to MARKER and waits for ever instead: a run in progress
# for a test to interrupt quarn-check in.
#
#   hangs_second.sh MARKER -- COMMAND...
marker=$1
shift 2
if [ -e "$marker.first" ]; then
  echo $$ >"$marker.tmp" && mv "$marker.tmp" "$marker"
  exec sleep 1000
fi
: >"$marker.first"
exec "$@"
