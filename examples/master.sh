#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A master for quarn-exec in bash: starts it with two workers, takes its
# readiness signal, has a worker issue the exec with SIGUSR1, and checks the
# new image: the same process id, SIGINT blocked, exit status 0.
#
#   examples/master.sh [QUARN_EXEC]        (default: quarn-exec on PATH)
#
# Prints one "ok:" line and exits with 0 when every check passed; otherwise
# one "FAIL:" line on standard error and exit status 1.
set -u

quarn_exec=${1:-quarn-exec}
readiness=36  # SIGRTMIN+2 here; `kill -l 36` says RTMIN+2. Give -s a number.
deadline=10   # seconds; the subject's alarm (-t), which bounds every wait

# Reports a failed check and ends the master with status 1.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# 1. Trap the readiness signal before the subject can send it: a shell cannot
#    block a signal, and an untrapped one would end this shell (status 164).
ready=0
trap 'ready=1' "$readiness"

# 2. Start the subject. $$ is this shell's process id, so its main thread,
#    where bash takes the signal. ($$ inside ( ... ) still names this shell,
#    and $BASHPID written on this line would expand in the forked job: the
#    subject would signal itself.) Standard output goes to a file line by
#    line, as on a terminal: lines still in a block buffer at the exec are lost.
log=$(mktemp) || fail "mktemp"
trap 'rm -f "$log"' EXIT
stdbuf -oL "$quarn_exec" -c 2 -m $$ -s "$readiness" -t "$deadline" \
  /bin/grep -E '^(Pid|SigBlk):' /proc/self/status >"$log" &
subject=$!

# 3. Wait for readiness: wait returns 128+SIG as soon as the trapped signal
#    arrives, or the subject's status if it ends first (the alarm at the
#    latest). No sleep: the signal itself says start-up is over.
while ((!ready)); do
  wait "$subject"
  status=$?
  ((ready)) || fail "the subject ended with status $status before its readiness signal"
done

# 4. Relay: SIGUSR1 to the process; whichever thread takes it sends SIGINT
#    to the last worker, and that worker issues the exec.
kill -USR1 "$subject" || fail "kill -USR1 $subject"

# 5. Follow the exec: the process id goes on as grep, whose status this is.
#    quarn-exec never exits with 0 by itself.
wait "$subject"
status=$?
((status == 0)) || fail "the new image ended with status $status, not 0"

# 6. Check the lines: the exec was issued by the last worker created, and the
#    new image has the subject's process id and SIGINT blocked (SIGUSR1 too
#    when that worker took the SIGUSR1 itself).
workers=() exec_tid="" image_pid="" image_mask=""
while IFS= read -r line; do
  if [[ $line =~ ^([0-9]+)\.([0-9]+):\ (.*)$ ]]; then
    ((BASH_REMATCH[1] == subject)) || fail "a trace line of another process: $line"
    case ${BASH_REMATCH[3]} in
      created) workers+=("${BASH_REMATCH[2]}") ;;
      "exec /bin/grep") exec_tid=${BASH_REMATCH[2]} ;;
    esac
  elif [[ $line =~ ^Pid:$'\t'([0-9]+)$ ]]; then
    image_pid=${BASH_REMATCH[1]}
  elif [[ $line =~ ^SigBlk:$'\t'([0-9a-f]+)$ ]]; then
    image_mask=${BASH_REMATCH[1]}
  else
    fail "an unexpected line: $line"
  fi
done <"$log"

((${#workers[@]} == 2)) || fail "${#workers[@]} workers created, not 2"
[[ $exec_tid == "${workers[1]}" ]] ||
  fail "the exec was issued by thread '$exec_tid', not by the last worker ${workers[1]}"
[[ $image_pid == "$subject" ]] || fail "the new image runs as '$image_pid', not $subject"
case $image_mask in
  0000000000000002 | 0000000000000202) ;;
  *) fail "the new image's blocked signals are '$image_mask', not SIGINT (and SIGUSR1)" ;;
esac
echo "ok: worker $exec_tid of $subject issued the exec; new image pid $image_pid," \
  "SigBlk $image_mask, status $status"
