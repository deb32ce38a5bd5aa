#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the manual page against the program it describes: it renders without
# a warning, has the usual sections, names the project's version, and
# documents every option letter the program accepts, every trace message and
# every failure label.
#
#   check-page.sh PAGE PROGRAM VERSION
set -euo pipefail

page=$1
program=$2
version=$3
failures=0

# Records one failed check, so that every problem shows in a single run.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Renders the page as a terminal shows it, with every groff warning enabled;
# the warnings go to the file named by $1.
render() {
  LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -P-cbou "$page" 2>"$1"
}

# The text of the rendered section $1: from its heading to the next one.
section() {
  awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"
}

# The option letters the program accepts, found by asking it: each letter
# given alone, without its argument, makes getopt say either that the option
# requires an argument (a letter of the program) or that it is invalid.
option_letters() {
  local letter diagnostic
  for letter in {a..z} {A..Z} {0..9}; do
    diagnostic=$(timeout 10 "$program" "-$letter" 2>&1 >/dev/null) && true
    case "$diagnostic" in
      *"option requires an argument -- '$letter'"*) echo "$letter" ;;
      *"invalid option -- '$letter'"*) ;;
      *) fail "-$letter: unexpected answer from the program: $diagnostic" ;;
    esac
  done
}

command -v groff >/dev/null || { echo "FAIL: groff is not installed" >&2; exit 1; }

warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
text=$(render "$warnings")
[ -s "$warnings" ] && fail "groff warns: $(cat "$warnings")"

# man -l takes the page through the same preprocessors a reader's man does.
if command -v man >/dev/null; then
  if ! man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null); then
    fail "man -l failed: $man_warnings"
  elif [ -n "$man_warnings" ]; then
    fail "man -l warns: $man_warnings"
  fi
fi

for heading in NAME SYNOPSIS DESCRIPTION OPTIONS SIGNALS OUTPUT "EXIT STATUS" \
               EXAMPLES "SEE ALSO"; do
  grep -qx "$heading" <<<"$text" || fail "no section $heading"
done

grep -q "quarn-exec $version" <<<"$(tail -n 1 <<<"$text")" ||
  fail "the footer does not name version $version"

synopsis=$(section SYNOPSIS)
options=$(section OPTIONS)
letters=$(option_letters)
[ -n "$letters" ] || fail "the program accepts no option letter"
for letter in $letters; do
  grep -qE -- "\[-$letter +[A-Z]" <<<"$synopsis" || fail "SYNOPSIS lacks -$letter"
  grep -qE -- "^ +-$letter [A-Z]+" <<<"$options" || fail "OPTIONS lacks -$letter"
done

# Trace messages, with each number or text the program fills in shown by
# its metavariable, and the failure labels.
output=$(section OUTPUT)
for message in "nr_threads = COUNT" "master pid = MASTER" "master sig = SIGNAL" \
               "timeout = TIMEOUT" "exec exe = PATH" "creating COUNT threads" \
               "created" "send sig SIGNAL to pid MASTER" "calling sigsuspend" \
               "random TID" "exec PATH"; do
  grep -qx -- " *$message" <<<"$output" || fail "OUTPUT lacks the message '$message'"
done
for label in vasprintf tkill execve pthread_attr_init pthread_attr_setstacksize \
             pthread_barrier_init pthread_mutex_lock pthread_create pthread_detach; do
  grep -qE -- "^ +$label( |$)" <<<"$output" || fail "OUTPUT lacks the label $label"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "the page renders cleanly and documents the options: $(echo $letters)"
