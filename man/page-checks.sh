# SPDX-License-Identifier: MIT
# What every manual page's check shares, sourced by man/check-page.sh
# (quarn-exec(1)) and kit/check-page.sh (quarn-check(1)), which add the
# checks of their own program:
#
#   check_rendering PAGE VERSION HEADING...   renders PAGE into $text; fails
#                                             on a warning of groff or man, a
#                                             missing section or a footer
#                                             without the version
#   section NAME                              the rendered section NAME
#   fail MESSAGE                              records one failed check
#   finish MESSAGE                            exits 1 if a check failed, or
#                                             prints MESSAGE
#
# Every check runs, so that every problem shows in a single run.

failures=0

# Records one failed check.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The text of the rendered section $1: from its heading to the next one.
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"
}

# Renders the page $1 as a terminal shows it, with every groff warning
# enabled, into $text, and checks what every page must hold: no warning from
# groff or from man, each of the headings given after the version $2, and a
# footer that names that version.
check_rendering() {
  local page=$1 version=$2 heading warnings man_warnings
  shift 2
  command -v groff >/dev/null || { echo "FAIL: groff is not installed" >&2; exit 1; }

  warnings=$(mktemp)
  text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -P-cbou "$page" 2>"$warnings") ||
    { rm -f "$warnings"; echo "FAIL: groff cannot render $page" >&2; exit 1; }
  if [ -s "$warnings" ]; then
    fail "groff warns: $(cat "$warnings")"
  fi
  rm -f "$warnings"

  # man -l takes the page through the same preprocessors a reader's man does.
  if command -v man >/dev/null; then
    if ! man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null); then
      fail "man -l failed: $man_warnings"
    elif [ -n "$man_warnings" ]; then
      fail "man -l warns: $man_warnings"
    fi
  fi

  for heading in "$@"; do
    grep -qx "$heading" <<<"$text" || fail "no section $heading"
  done
  grep -q "quarn-exec $version" <<<"$(tail -n 1 <<<"$text")" ||
    fail "the footer does not name version $version"
}

# Ends the check: with status 1 and the count of failed checks if there are
# any, else with the message $1.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
  fi
  echo "$1"
}
