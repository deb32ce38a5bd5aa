# SPDX-License-Identifier: MIT
"""The kit on the real tools this machine has. Bare, strace -f with its
adapter, the events converter of the manual page and the bpftrace wrapper
(where bpftrace can attach) pass every scenario, with every report saying so,
and gdb -i mi with its adapter every one but those its limits name;
gdb, valgrind, ltrace -e execve and qemu-x86_64 run every scenario and their
verdicts are printed as the kit gave them, right or wrong: only that the kit
gave one for each scenario, and said what differed where it failed, is
asserted. gdb and ltrace exit with their own status."""
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from kit_support import CONVERTERS, SCENARIOS, require, run_check, run_process, say

GDB = ["gdb", "-q", "-nx", "-batch", "-ex", "set follow-exec-mode same",
       "-ex", "handle SIGINT nostop noprint pass",
       "-ex", "handle SIGUSR1 nostop noprint pass",
       "-ex", "run", "-ex", "info inferiors", "--args"]

# gdb attaching by pid in batch mode: on through the exec, out at the end.
GDB_ATTACH = ["gdb", "-q", "-nx", "-batch", "-ex", "set follow-exec-mode same",
              "-ex", "handle SIGINT nostop noprint pass",
              "-ex", "handle SIGUSR1 nostop noprint pass",
              "-ex", "continue", "-p", "{pid}"]

# name: (quarn-check's options, the tool's command prefix).
RECORDED = {
    "gdb": (["--tool-status", "own"], GDB),
    "valgrind": ([], ["valgrind", "--max-threads=1100", "--log-file={log}"]),
    "ltrace": (["--tool-status", "own"], ["ltrace", "-f", "-e", "execve", "-o", "{log}"]),
    "qemu": ([], ["qemu-x86_64"]),
    # Attached by pid, it loses the kit's signal in some runs of main/0 under
    # load (2 of 20 at --jobs 4 --load): the subject waits on, untouched.
    "ltrace-p": (["--attach"], ["ltrace", "-f", "-e", "execve", "-p", "{pid}", "-o", "{log}"]),
}


# Where each tool's TAP and JSON report are kept, for CI to show.
RECORD = os.environ.get("QUARN_KIT_RECORD", "")


def record_args(name):
    """--json into the record folder for tool NAME, if there is one."""
    if not RECORD:
        return []
    os.makedirs(RECORD, exist_ok=True)
    return ["--json", os.path.join(RECORD, f"{name}.json")]


def verdicts(name, run):
    """Prints each scenario's verdict under NAME, as the kit gave it, and
    keeps its TAP beside its JSON report."""
    if RECORD:
        os.makedirs(RECORD, exist_ok=True)
        with open(os.path.join(RECORD, f"{name.split()[0]}.tap"), "w") as file:
            file.write(run.stdout)
    lines = [f"{name}: quarn-check exit status {run.status}"]
    for p in run.points:
        lines.append(f"  {'ok    ' if p.ok else 'not ok'} {p.scenario}")
        lines += [f"      {text[:300]}" for text in p.differed()]
    say("\n".join(lines))


def expect_all_pass(name, *args, skipped=(), limits=None):
    """quarn-check ARGS passes every scenario, and says so in every report:
    status 0, a TAP point per scenario, a JSON verdict of "pass" with the
    run's lines for each, one summary line per scenario; but the scenarios
    SKIPPED, which the kit skips, saying that the kernel refused the tool,
    and those of LIMITS, each failing with the text it gives (status 1)."""
    limits = limits or {}
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "verdicts.json")
        run = run_check("--jobs", "4", "--json", report, *args)
        verdicts(name, run)
        if RECORD:
            shutil.copy(report, os.path.join(RECORD, f"{name.split()[0]}.json"))
        assert [p.scenario for p in run.points] == SCENARIOS, run.report()
        assert run.failing() == set(limits), run.report()
        for scenario, text in limits.items():
            assert text in run.point(scenario).text(), run.report()
        # A scenario the kernel refused the tool in is 77's, "cannot run here".
        assert run.status == (1 if limits else 77 if skipped else 0), run.report()
        with open(report) as file:
            scenarios = json.load(file)["scenarios"]
    assert [entry["id"] for entry in scenarios] == SCENARIOS
    for entry in scenarios:
        if entry["id"] in limits:
            continue
        if entry["id"] in skipped:
            assert entry["verdict"] == "skip", entry
            assert "the kernel refused the attach" in run.stderr, run.report()
            continue
        assert entry["verdict"] == "pass", entry
        assert len(entry["observations"]) == 1 and entry["observations"][0]["lines"], entry
    for scenario in SCENARIOS:
        said = [line for line in run.stderr.splitlines()
                if line.startswith(f"quarn-check: {scenario}: ")]
        assert len(said) == 1, run.report()


def test_bare_passes_every_scenario():
    expect_all_pass("bare")


def test_strace_with_its_adapter_passes_every_scenario():
    require("strace")
    expect_all_pass("strace -f", "--adapter", "strace", "--",
                    "strace", "-f", "-o", "{log}")


# The scenarios whose exec strace 6.1 -k follows: by the main thread, or none.
# After a worker's exec it stops ("walk: cannot initialize libunwind") and
# exits 1, its tracee left to the kit.
STACK_TRACED = {"main/0", "main/3", "failed/3"}


@pytest.mark.parametrize("option", ["-k", "-Z"])
def test_strace_logs_with_stacks_or_failed_calls_only_are_read(option):
    # strace -f -k writes each call's frames after it, and strace -f -Z
    # failed calls only, one ending on a line without its id: both were run
    # with -f, which no verdict may doubt. -k's logs give every event; -Z's
    # lack the execs and clones, which the one failure of each scenario says.
    require("strace")
    run = run_check("--jobs", "2", "--adapter", "strace", "--",
                    "strace", "-f", option, "-o", "{log}")
    verdicts(f"strace -f {option}", run)
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert "-f?" not in run.stdout + run.stderr, run.report()
    if option == "-k":
        assert STACK_TRACED <= run.passing(), run.report()
        return
    for p in run.points:
        said = p.differed()
        assert len(said) == 1 and said[0].startswith("events: expected a readable report, "), \
            run.report()
        assert "every system call in it failed, as strace -Z logs them" in said[0], run.report()


# name: (quarn-check's options, the tool attached by pid): each passes every
# scenario, as the subject itself does.
ATTACHED = {
    "strace-p": (["--adapter", "strace"], ["strace", "-f", "-p", "{pid}", "-o", "{log}"]),
    "gdb-p": ([], GDB_ATTACH),
}


# zombie/3's main thread has ended by the time a tool attaches: the kernel
# refuses PTRACE_SEIZE of that zombie, the process id both tools attach by
# (EPERM), and each gives up; the kit skips the scenario saying so.
ATTACH_REFUSED = {"zombie/3"}


@pytest.mark.parametrize("name", sorted(ATTACHED))
def test_tool_attached_by_pid_passes_every_scenario(name):
    options, tool = ATTACHED[name]
    require(tool[0])
    expect_all_pass(name, "--attach", *options, "--", *tool, skipped=ATTACH_REFUSED)


# gdb -i mi logging its records to {log}, with the gdb-mi adapter, as the
# manual page gives the commands: prefix and attached by pid.
GDB_MI_LOG = ["gdb", "-q", "-nx", "-i", "mi", "-batch",
              "-iex", "set logging file {log}", "-iex", "set logging redirect on",
              "-iex", "set logging enabled on", "-ex", "set follow-exec-mode same",
              "-ex", "handle SIGINT SIGUSR1 SIGABRT SIGALRM nostop noprint pass"]
GDB_MI = {
    "prefix": (["--tool-status", "own"],
               [*GDB_MI_LOG, "-ex", 'interpreter-exec mi "-list-thread-groups"',
                "-ex", "run", "--args"]),
    "attach": (["--attach"], [*GDB_MI_LOG, "-ex", "continue", "-p", "{pid}"]),
}

# The scenarios whose events checks fail by what gdb reports: it names the
# file it loads as an exec's path, not the path execve was given; and it
# detaches the process the reuse image forks (detach-on-fork), so the
# child's exec and end are not in its records.
# Each limit: what differed, each as its start and a text it holds.
GDB_MI_LIMITS = {
    "memfd/3": [("events: the exec of image 1: expected path /proc/self/fd/",
                 "/memfd:quarn-probe (deleted)")],
    "script/3": [("events: the exec of image 1: expected path probe-script",
                  "bin/quarn-probe")],
    "reuse/3": [("events: the child's exec: expected one exec of", "seen none"),
                ("events: the child's process_exit: expected one", "seen none")],
}
# Attached by pid, zombie/3 as well: its main thread has ended, and gdb,
# refused the attach by that zombie's process id, gives up (its message in
# its log, where the kit cannot see a refusal in it).
GDB_MI_ATTACH_LIMITS = {
    "zombie/3": [("attach: expected ", "the tool ended first")],
}


@pytest.mark.parametrize("mode", sorted(GDB_MI))
def test_gdb_mi_with_its_adapter_passes_every_scenario_but_its_limits(mode):
    # Every other scenario passes with its events checked (all but
    # former_tid, which gdb cannot give); the limits fail by what they
    # name alone: an exec's path, the child gdb detached.
    require("gdb")
    options, tool = GDB_MI[mode]
    run = run_check("--jobs", "4", "--adapter", "gdb-mi", *options,
                    *record_args(f"gdb-mi-{mode}"), "--", *tool)
    verdicts(f"gdb -i mi ({mode})", run)
    limits = dict(GDB_MI_LIMITS, **(GDB_MI_ATTACH_LIMITS if mode == "attach" else {}))
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(limits), run.report()
    assert run.status == 1, run.report()
    for scenario, differences in limits.items():
        said = run.point(scenario).differed()
        assert len(said) == len(differences), run.report()
        for text, (expected, seen) in zip(said, differences):
            assert text.startswith(expected) and seen in text, run.report()
    for line in run.stderr.splitlines():
        if line.startswith("quarn-check: ") and ": ok " in line:
            assert "not checked: " in line and "former_tid" in line, run.report()


# perf trace attached by pid, through the wrapper that says when it is ready.
PERF_EVENTS = "clone,clone3,execve,exit_group,signal:signal_deliver,sched:sched_process_exec," \
    "sched:sched_process_exit"
PERF_ATTACH = [os.path.join(CONVERTERS, "perf-trace-ready"), "{ready}",
               "perf", "trace", "-p", "{pid}", "-o", "{log}", "-e", PERF_EVENTS]
# What perf shows wrong: (what the first difference says, and what it saw).
# Attached, it opens its events on the threads there are and follows no new
# thread or process, so chain/50's second image (its workers made after the
# attach) and reuse/3's child are not traced; a fatal signal shows as the
# SIGKILL the kernel turns it into.
PERF_ATTACH_LIMITS = {
    "reuse/3": ("events: the child's exec: expected one exec of", "seen none"),
    "chain/50": ("events: exec events: expected 50 exec events", "seen 1, missing the exec of "
                 "image 2"),
    "alarm/3": ("the subject's end: expected signal 14 (SIGALRM)", "seen signal 9 (SIGKILL)"),
}


def test_perf_trace_attached_by_pid_passes_every_scenario_but_its_limits():
    require("perf")
    # The wrapper's own answer on a process that waits for its ready file
    # (for a minute at most), then ends, and perf with it: 77 where perf
    # cannot attach (no perf_event_open for it here).
    with tempfile.TemporaryDirectory() as work:
        ready = os.path.join(work, "ready")
        waiting = subprocess.Popen(["sh", "-c", 'i=0; while [ ! -e "$1" ] && [ $i -lt 1200 ]; '
                                    'do sleep 0.05; i=$((i + 1)); done', "sh", ready])
        try:
            tried = run_process([PERF_ATTACH[0], ready, "perf", "trace", "-p", str(waiting.pid),
                                 "-o", os.path.join(work, "log"), "-e", PERF_EVENTS],
                                deadline=120, merged=True)
        finally:
            waiting.kill()
            waiting.wait()
    if tried.returncode == 77:
        pytest.skip(f"perf cannot trace here: {tried.stdout}")
    run = run_check("--jobs", "4", "--attach", "--adapter", "perf",
                    *record_args("perf-trace-p"), "--", *PERF_ATTACH)
    verdicts("perf trace -p", run)
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(PERF_ATTACH_LIMITS) and run.status == 1, run.report()
    for scenario, (expected, seen) in PERF_ATTACH_LIMITS.items():
        said = run.point(scenario).differed()
        assert said[0].startswith(expected) and seen in said[0], run.report()
    # The others pass with every check but those an attached tool cannot make.
    for scenario in set(SCENARIOS) - set(PERF_ATTACH_LIMITS):
        assert f"quarn-check: {scenario}: ok (events: 8 checks made, 2 not checked: start, " \
               f"clone)" in run.stderr, run.report()


def test_events_converter_of_the_manual_page_passes_every_scenario():
    require("strace")
    expect_all_pass("strace-events", "--adapter", "events", "--",
                    os.path.join(CONVERTERS, "strace-events"), "{events}")


def test_bpftrace_through_its_wrapper_passes_every_scenario():
    require("bpftrace")
    wrapper = os.path.join(CONVERTERS, "bpftrace-events")
    # The wrapper's own answer on a command that does nothing: 77 with
    # bpftrace's message where it cannot attach (not root, no BPF).
    with tempfile.TemporaryDirectory() as work:
        tried = run_process([wrapper, os.path.join(work, "events"), "--", "true"],
                            deadline=120, merged=True)
    if tried.returncode == 77:
        pytest.skip(f"bpftrace cannot attach tracepoints here: {tried.stdout}")
    assert tried.returncode == 0, tried.stdout
    # The wrapper stops bpftrace only once every buffer's end mark is read
    # (up to 10 s): on two busy cores that outlasts the default 30 s a run.
    # reuse/3 runs the wrapper in a pid namespace, its child's child
    # included, in host ids.
    expect_all_pass("bpftrace-events", "--timeout", "120", "--adapter", "events", "--",
                    wrapper, "{events}")


@pytest.mark.parametrize("name", sorted(RECORDED))
def test_tool_gets_a_verdict_per_scenario(name):
    options, prefix = RECORDED[name]
    require(prefix[0])
    # Kept by the tool's name, or by the row's where it attaches by pid.
    label = name if "--attach" in options else prefix[0]
    run = run_check(*options, "--jobs", "4", *record_args(label), "--", *prefix)
    verdicts(" ".join([label, *prefix[1:]]), run)
    assert run.status in (0, 1), run.report()
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    # A failing verdict says what differed.
    for p in run.points:
        assert p.ok or p.differed(), f"{p.scenario} failed without saying why\n" + run.report()


def test_fakeroot_at_four_jobs_passes():
    # fakeroot ends its faked daemon as it exits, without waiting for it:
    # the daemon is its own run's, ending, and not left behind.
    require("fakeroot")
    run = run_check("--jobs", "4", "--repeat", "5", "--scenario", "main/0",
                    "--scenario", "relay/3", "--", "fakeroot", "--")
    verdicts("fakeroot", run)
    assert run.failing() == set(), run.report()
    assert run.status == 0, run.report()
