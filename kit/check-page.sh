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

finish "the page renders cleanly and documents every option, scenario, exit status and event"
