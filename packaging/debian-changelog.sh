#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the Debian changelog of the package to OUTPUT, made from
# CHANGELOG.md: each "## VERSION - YYYY-MM-DD" section becomes an entry whose
# "- " items are its "* " items, signed by MAINTAINER on that date. Fails when
# the newest section is not VERSION, the version being packaged.
# Usage: debian-changelog.sh CHANGELOG.md PACKAGE VERSION MAINTAINER OUTPUT
set -eu
[ $# -eq 5 ] || {
  echo "usage: $0 CHANGELOG.md PACKAGE VERSION MAINTAINER OUTPUT" >&2
  exit 2
}
exec >"$5"

awk -v package="$2" -v version="$3" -v maintainer="$4" '
  # Ends the entry being written with its signature line.
  function sign() {
    if (entries > 0) printf "\n -- %s  %s\n", maintainer, date
  }
  /^## / {
    sign()
    if ($3 != "-" || $4 !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/) {
      print "CHANGELOG.md: not \"## VERSION - YYYY-MM-DD\": " $0 > "/dev/stderr"
      failed = 1
      exit 1
    }
    if (entries == 0 && $2 != version) {
      print "CHANGELOG.md: the newest entry is " $2 ", not " version > "/dev/stderr"
      failed = 1
      exit 1
    }
    command = "date -u -R -d " $4
    if ((command | getline date) <= 0) {
      failed = 1
      exit 1
    }
    close(command)
    if (entries > 0) print ""
    printf "%s (%s) unstable; urgency=medium\n\n", package, $2
    entries++
    next
  }
  entries == 0 { next }
  /^- / { print "  * " substr($0, 3); next }
  /^  [^ ]/ { print "    " substr($0, 3); next }
  /^$/ { next }
  {
    print "CHANGELOG.md: not an item: " $0 > "/dev/stderr"
    failed = 1
    exit 1
  }
  END {
    if (failed) exit 1
    if (entries == 0) {
      print "CHANGELOG.md: no \"## VERSION - DATE\" entry" > "/dev/stderr"
      exit 1
    }
    sign()
  }
' "$1"
