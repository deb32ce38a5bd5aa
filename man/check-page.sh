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
source "$(dirname "${BASH_SOURCE[0]}")/page-checks.sh"

# The option letters the program accepts, into $letters, found by asking it:
# each letter given alone, without its argument, makes getopt say either that
# the option requires an argument (a letter of the program) or that it is
# invalid. Run in this shell, not in a subshell, so that an unexpected answer
# counts as a failed check.
option_letters() {
  local letter diagnostic
  letters=""
  for letter in {a..z} {A..Z} {0..9}; do
    diagnostic=$(timeout 10 "$program" "-$letter" 2>&1 >/dev/null) && true
    case "$diagnostic" in
      *"option requires an argument -- '$letter'"*) letters+="$letter " ;;
      *"invalid option -- '$letter'"*) ;;
      *) fail "-$letter: unexpected answer from the program: $diagnostic" ;;
    esac
  done
}

check_rendering "$page" "$version" NAME SYNOPSIS DESCRIPTION OPTIONS SIGNALS OUTPUT \
                "EXIT STATUS" EXAMPLES "SEE ALSO"

synopsis=$(section SYNOPSIS)
options=$(section OPTIONS)
option_letters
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

finish "the page renders cleanly and documents the options: $(echo $letters)"
