# SPDX-License-Identifier: MIT
"""Every check of the kit can fail: the test tracer passes every scenario as
it is, and with each classic mistake fails exactly the scenarios that mistake
touches, with a message that names what differed."""
import re

import pytest

from kit_support import SCENARIOS, run_check, say, tracer_args

# The scenarios whose exec is issued by a worker and succeeds: a relay, a
# SIGINT sent straight to a worker, the nested exec, every generation of the
# chain, the relays of the alarm, inherited and image scenarios, the exec
# of a process whose main thread has ended, the winner of two workers'
# race, and the relay whose image's child gets the dead worker's id.
WORKER_EXECS = {"worker/3", "relay/3", "relay/100", "relay/1000", "nested/3",
                "chain/50", "alarm/3", "inherited/3", "argv0/3", "memfd/3",
                "script/3", "zombie/3", "race/3", "reuse/3"}
# The scenarios in which the probe runs: all but the failed exec and the
# worker's exit_group.
PROBE_RUNS = set(SCENARIOS) - {"failed/3", "exit/3"}
# The scenarios whose exec, from any thread, ends workers.
EXEC_ENDS_WORKERS = set(SCENARIOS) - {"main/0", "failed/3", "exit/3"}
# The scenarios that end by an exit status: the probe's, or exit/3's 77
# (failed/3 ends by SIGABRT, alarm/3 by SIGALRM).
ENDS_BY_STATUS = set(SCENARIOS) - {"failed/3", "alarm/3"}

# mistake: (the scenarios it fails, why, what the message must name).
EXPECTED = {
    "wait-old-tid": (
        WORKER_EXECS,
        "after a worker's exec the tracer resumes the exec'ing thread's old "
        "tid, which is gone, and the new image stays in its exec stop: the "
        "run reaches its deadline. An exec from the main thread keeps its tid",
        r"timeout.*tracing stop"),
    "exec-on-old-tid": (
        WORKER_EXECS,
        "the exec is reported on the thread that called execve, which only "
        "differs from the process id when a worker execs",
        r"the exec of image \d+.*expected.*pid and tid"),
    "leader-exit-as-process-exit": (
        WORKER_EXECS,
        "the old main thread's end at a worker's exec is reported as the "
        "process's exit, before the exec and besides the real one",
        r"process_exit.*none before the last exec"),
    "drop-sibling-exits": (
        EXEC_ENDS_WORKERS,
        "no thread_exit for any thread but the main one: every exec that ends "
        "workers misses theirs. main/0 has none; in failed/3 and exit/3 no "
        "exec ends them and the abort or the exit_group ends the whole "
        "process, which process_exit says",
        r"thread_exit of worker \d+"),
    "swallow-signals": (
        set(SCENARIOS),
        "every scenario is driven by a signal (SIGINT or SIGUSR1) that the "
        "tracer stops on and then drops, so nothing execs: the subject is "
        "left waiting, its last line the first wait's, or in zombie/3 the "
        "main thread's end",
        r"timeout.*last line: \d+\.\d+: calling (sigsuspend|pthread_exit)"),
    "leak-fd": (
        PROBE_RUNS,
        "the events file is open in the tracee and, without close-on-exec, in "
        "the probe; the failed exec and the exit_group never reach the probe",
        r"descriptors.*leaked: 3 -> events\b"),
    "reset-signals": (
        {"inherited/3"},
        "the tracee starts with every signal at its default action and none "
        "blocked, as a tool that re-creates the signal state does: only "
        "inherited/3 starts the tool with any (SIGURG blocked, which then "
        "stays pending in the exec'ing thread)",
        r"blocked signals.*expected 2,23.*seen 2\b"),
    "argv0-as-path": (
        {"argv0/3", "script/3", "chain/50"},
        "the exec is reported with the new image's argv[0] as its path, "
        "which is the path only where the exec was given it as argv[0]: "
        "argv0/3 gives another PROGRAM, a script's argv[0] is its "
        "interpreter, and chain/50's images before the last are exec'd as "
        "generation-G with -e",
        r"the exec of image \d+: expected path \S+ \(the path the exec was given\)"
        r".*seen exec .* path (not-the-path|generation-\d+|\S*/quarn-probe) at"),
    "exe-as-path": (
        {"memfd/3", "script/3"},
        "the exec is reported with /proc/PID/exe as its path, which differs "
        "from the path execve was given for a memfd (/memfd:NAME) and a "
        "script (its interpreter)",
        r"the exec of image 1: expected path \S+ \(the path the exec was given\)"
        r".*seen exec .* path (/memfd:quarn-probe \(deleted\)|\S*/quarn-probe) at"),
    "path-as-argv0": (
        {"argv0/3", "script/3"},
        "the new image gets the exec's path as its argv[0], as a user-mode "
        "emulator that re-issues the exec does: it differs only where argv[0] "
        "was not the path, in argv0/3 and for a script (its interpreter); a "
        "quarn-exec image does not show its argv[0]",
        r"probe: argv: expected .*(not-the-path|the interpreter, the script).*, "
        r"seen \S*(quarn-probe|probe-script),"),
    "block-signal": (
        WORKER_EXECS - {"zombie/3"},
        "SIGWINCH is blocked in every thread; an exec keeps the exec'ing "
        "thread's mask, and the main thread execs from sigsuspend's empty "
        "mask, so only a worker's exec hands it to the probe for certain: "
        "quarn-exec's workers wait on a lock with their own mask, and "
        "race/3's racers exec outside a handler with theirs, but "
        "quarn-shapes' idle workers wait in sigsuspend as the main thread "
        "does, so zombie/3's handler runs without SIGWINCH",
        r"blocked signals.*seen.*\b28\b"),
    "main-exit-as-process-exit": (
        {"zombie/3"},
        "the main thread's own exit(2), as pthread_exit ends it, is taken for "
        "the process's end while its workers live on: only zombie/3's main "
        "thread ends so; everywhere else it ends by an exec's or a group "
        "exit's kill, or in exit_group with the process",
        r"process_exit.*none before the last exec"),
    "raw-exit-status": (
        ENDS_BY_STATUS,
        "the wait status is reported as the exit status, 256 times it: every "
        "scenario that ends by an exit status (the probe's 42, exit/3's 77) "
        "fails, none that ends by a signal",
        r"process_exit: expected exit (42|77), seen process_exit pid \d+ "
        r"\(exit (10752|19712)\)"),
    "wait-idle-siblings": (
        {"busy/4"},
        "an exec is held at its execve until every sibling, in the order they "
        "were made, is idle (asleep in a futex or a signal wait, or stopped): "
        "busy/4's first sibling spins for ever, so its exec never completes "
        "and the deadline names the running thread. Idle workers, a zombie "
        "leader and a race's other racer (stopped in its own execve) pass",
        r"timeout.*threads: .*\d+ R \(running\)"),
    "keep-thread-table": (
        {"reuse/3"},
        "the thread that exec'd stays in the tracer's table as a thread of "
        "its process, and a new process whose id the table holds is taken "
        "for that thread: only reuse/3 makes one, in the pid namespace the "
        "tracer runs in, with the dead worker's id, whose exec and end are "
        "then reported on the old process",
        r"the child's exec: expected one exec of \S+ with pid, tid and "
        r"former_tid (\d+) \(the dead worker's id\).*seen none; on the old "
        r"process instead: exec pid \d+ tid \d+ former_tid \1 .*thread_exit "
        r"pid \d+ tid \1"),
}

# mistake: the scenarios it may fail as well, and why; a run fails all of
# EXPECTED's and any of these.
MAY_ALSO_FAIL = {
    "block-signal": (
        {"main/0", "main/3", "busy/4"},
        "a SIGINT that reaches the main thread before its wait (readiness is "
        "sent just before the wait's line) runs the exec with the thread's "
        "own mask, SIGWINCH in it, when that line's write unblocks it"),
}


def check_under_tracer(mistake=None):
    """Every scenario once under the test tracer with the events adapter."""
    return run_check("--adapter", "events", "--jobs", "4", "--timeout", "15",
                     "--", *tracer_args(mistake))


def test_correct_tracer_passes_every_scenario():
    run = check_under_tracer()
    say(run.stdout)
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(), run.report()
    assert run.status == 0, run.report()


@pytest.mark.parametrize("mistake", sorted(EXPECTED))
def test_mistake_fails_exactly_what_it_touches(mistake):
    expected, why, names = EXPECTED[mistake]
    maybe, why_maybe = MAY_ALSO_FAIL.get(mistake, (set(), ""))
    run = check_under_tracer(mistake)
    say(f"{mistake}: expected to fail {sorted(expected)}: {why}\n{run.stdout}")
    assert {p.scenario for p in run.points} == set(SCENARIOS), run.report()
    assert expected <= run.failing() <= expected | maybe, (
        f"failing {sorted(run.failing())}, expected {sorted(expected)} ({why})"
        + (f", and perhaps {sorted(maybe)} ({why_maybe})" if maybe else "") + "\n"
        + run.report())
    assert run.status == 1, run.report()
    for scenario in sorted(run.failing()):
        text = run.point(scenario).text()
        assert re.search(names, text, re.DOTALL), (
            f"{scenario}: the message does not name /{names}/: {text}\n"
            + run.report())


@pytest.mark.parametrize("adapter", [[], ["--adapter", "events"]], ids=["truth", "events"])
def test_death_that_the_tools_own_status_hides_is_said(adapter):
    # crash-new-image: SIGSEGV into the first new image, then the tracer
    # exits 0 and leaves its dead tracee to the kit, as a tool with its own
    # status whose subject crashes. The kit reaps the subject and says how it
    # ended, first, whether or not the tool's events are read; failed/3 has
    # no new image to crash and ends by its abort, as it is to.
    crashed = ["main/0", "relay/3"]
    run = run_check("--tool-status", "own", *adapter, "--scenario", "main/0",
                    "--scenario", "relay/3", "--scenario", "failed/3",
                    "--", *tracer_args("crash-new-image"))
    say(run.stdout + run.stderr)
    assert run.failing() == set(crashed), run.report()
    for scenario in crashed:
        first = run.point(scenario).differed()[0]
        assert re.match(r"the subject's end: expected exit 42 .*seen signal 11 \(SIGSEGV\), "
                        r"as the kit reaped it.*the tool's status \(exit 0\) is its own",
                        first), run.report()
        summary = [line for line in run.stderr.splitlines()
                   if line.startswith(f"quarn-check: {scenario}: FAILED")]
        assert len(summary) == 1 and "signal 11 (SIGSEGV)" in summary[0], run.report()
