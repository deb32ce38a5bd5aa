#!/bin/sh
# SPDX-License-Identifier: MIT
# A tool for the kit's bad-input tests that never exits: it runs the subject,
# then a child that ignores every signal it can, then waits for ever itself.
# Its own pid and its child's go to PIDFILE.
#   never_exits.sh PIDFILE [--] SUBJECT ARGS...
pidfile=$1
shift
[ "$1" = "--" ] && shift
"$@" &
subject=$!
trap '' HUP INT TERM
sleep 3600 &
echo "$$ $subject $!" > "$pidfile"
while :; do
  sleep 3600
done
