#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kit's speed figures: every scenario once, bare, and 300 relays with 3
# workers two at a time (enough to see a 1% flake with 95% confidence), each
# on the two processors given, then the same beside a busy loop on each.
#
#   benchmark.sh QUARN-CHECK CPU,CPU
set -euo pipefail
check=$1
cpus=$2

# Runs quarn-check with the arguments given, pinned to the two processors,
# and prints how long it took and its summary; fails if a scenario failed.
measure() {
  local label=$1 start end status=0
  shift
  start=$(date +%s.%N)
  taskset -c "$cpus" "$check" "$@" >/dev/null 2>"$errors" || status=$?
  end=$(date +%s.%N)
  printf '%-44s %6.2f s  (%s)\n' "$label" "$(echo "$end - $start" | bc)" \
    "$(grep -c ': ok' "$errors") of $(grep -c '^quarn-check: ' "$errors") scenarios passed"
  [ "$status" -eq 0 ] || { cat "$errors" >&2; exit 1; }
}

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
measure "every scenario once, bare" --jobs 1
measure "relay/3 x 300, --jobs 2" --repeat 300 --scenario relay/3 --jobs 2
measure "every scenario once, bare, --load" --jobs 1 --load
measure "relay/3 x 300, --jobs 2, --load" --repeat 300 --scenario relay/3 --jobs 2 --load
