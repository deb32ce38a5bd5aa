#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks quarn-check's manual page against the program: it renders without a
# warning, has its sections, names the project's version, and documents every
# option --help lists, every scenario --list lists, every exit status, every
# event, the converter exactly as the kit ships it, and every other wrapper.
#
#   check-page.sh PAGE QUARN-CHECK VERSION CONVERTER
set -euo pipefail

page=$1
program=$2
version=$3
converter=$4
source "$(dirname "${BASH_SOURCE[0]}")/../man/page-checks.sh"

check_rendering "$page" "$version" NAME SYNOPSIS DESCRIPTION OPTIONS SCENARIOS CHECKS EVENTS \
                OUTPUT "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"

# Every long option of --help, and each value of the options with a choice.
help=$("$program" --help) || fail "--help failed"
options=$(section OPTIONS)
for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
  grep -qE -- "^ +(-[a-z], )?$option( |,|$)" <<<"$options" || fail "OPTIONS lacks $option"
done
for choice in $(grep -oE '\{[a-z,]+\}' <<<"$help" | tr -d '{}' | tr ',' ' '); do
  grep -qw -- "$choice" <<<"$options" || fail "OPTIONS lacks the value $choice"
done

# Every scenario, by its id.
scenarios=$(section SCENARIOS)
ids=$("$program" --list | cut -f1) || fail "--list failed"
[ -n "$ids" ] || fail "--list lists nothing"
for id in $ids; do
  grep -qE -- "^ +$id( |$)" <<<"$scenarios" || fail "SCENARIOS lacks $id"
done

exit_status=$(section "EXIT STATUS")
for status in 0 1 2 77 99; do
  grep -qE -- "^ +$status( |$)" <<<"$exit_status" || fail "EXIT STATUS lacks $status"
done
events=$(section EVENTS)
for kind in clone exec exec_failed thread_exit process_exit; do
  grep -q -- "\"event\":\"$kind\"" <<<"$events" || fail "EVENTS lacks the event $kind"
done

# The converter in the page is the one the kit ships, line for line.
shown=$(awk '/^ +#!\/usr\/bin\/python3$/ { inside = 1 } inside { print } inside && /^ +sys.exit\(status\)$/ { exit }' \
        <<<"$text" | sed -E 's/^ {14}//')
[ "$shown" = "$(cat "$converter")" ] || fail "the converter in EVENTS differs from $converter: $(diff <(echo "$shown") "$converter" | head -5)"

# Every wrapper the kit ships beside the converter is named in the page.
for wrapper in "$(dirname "$converter")"/*-events; do
  grep -qF -- "kit/converters/$(basename "$wrapper")" <<<"$text" ||
    fail "the page does not name kit/converters/$(basename "$wrapper")"
done

# Every command of the page that runs the bpftrace wrapper gives each run
# the time the wrapper may take after the subject ends, its buffers' marks
# and bpftrace's stop, beyond the default deadline.
wrapper=$(dirname "$converter")/bpftrace-events
after_end=$(awk -F'[= ]+' '/^(MARK|STOP)_SECONDS *=/ { sum += $2 } END { print sum + 0 }' "$wrapper")
[ "$after_end" -gt 0 ] || fail "no MARK_SECONDS or STOP_SECONDS in $wrapper"
commands=0
while read -r command; do
  commands=$((commands + 1))
  given=$(grep -oE -- '--timeout [0-9]+' <<<"$command" | awk '{ print $2 }' || true)
  [ -n "$given" ] && [ "$given" -ge $((30 + after_end)) ] ||
    fail "a command runs bpftrace-events without --timeout of at least $((30 + after_end)): $command"
done < <(sed -e ':join' -e '/\\$/ { N; s/\\\n */ /; b join }' <<<"$text" |
         grep -E 'quarn-check .*bpftrace-events \{events\}')
[ "$commands" -gt 0 ] || fail "no command of the page runs kit/converters/bpftrace-events"

finish "the page renders cleanly and documents every option, scenario, exit status and event"
