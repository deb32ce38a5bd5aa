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
failures=0

# Records one failed check, so that every problem shows in a single run.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The text of the rendered section $1: from its heading to the next one.
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"
}

command -v groff >/dev/null || { echo "FAIL: groff is not installed" >&2; exit 1; }
warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -P-cbou "$page" 2>"$warnings")
[ -s "$warnings" ] && fail "groff warns: $(cat "$warnings")"
if command -v man >/dev/null; then
  if ! man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null); then
    fail "man -l failed: $man_warnings"
  elif [ -n "$man_warnings" ]; then
    fail "man -l warns: $man_warnings"
  fi
fi

for heading in NAME SYNOPSIS DESCRIPTION OPTIONS SCENARIOS CHECKS EVENTS OUTPUT "EXIT STATUS" \
               ENVIRONMENT EXAMPLES "SEE ALSO"; do
  grep -qx "$heading" <<<"$text" || fail "no section $heading"
done
grep -q "quarn-exec $version" <<<"$(tail -n 1 <<<"$text")" || fail "the footer does not name version $version"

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

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "the page renders cleanly and documents every option, scenario, exit status and event"
