# SPDX-License-Identifier: MIT
"""Observe mode: a daemon that watches every process is started once before
the runs (--observe) or once for each run (--observe-each), waited for until
ready, stopped after them, and its events judged run by run, each run's
subject told apart by its process id. Under both, the test
observer (tools/proc_observer.py, on the kernel's proc connector) passes
every scenario at four jobs; with each of its mistakes it fails exactly the
scenarios the mistake touches, naming what differed; an observer that is
never ready, ends before it is ready or during the runs, ignores SIGINT and
SIGTERM, or forks and leaves gets a clear message and the documented
status, with nothing of it left running. Under --observe-each one that ends
during a run fails that run alone, the next run getting a fresh one."""
import json
import os
import re
import signal
import sys
import tempfile

import pytest

from kit_support import CHECK, CONVERTERS, HERE, SCENARIOS, process_alive, require, \
    run_check, say, schema_errors

OBSERVER = os.path.join(HERE, "tools", "proc_observer.py")
SUBJECT = os.path.join(os.path.dirname(os.path.abspath(CHECK)), "quarn-exec")
# The scenarios in which a worker execs: failed/3's exec fails, exit/3's
# worker exits instead, and in main/0, main/3 and busy/4 the main thread
# execs.
WORKER_EXECS = set(SCENARIOS) - {"main/0", "main/3", "failed/3", "exit/3", "busy/4"}


def needs_proc_connector():
    """Skips the test where the proc connector is refused (not root in the
    initial namespaces)."""
    if os.geteuid() != 0:
        pytest.skip("the proc connector needs root in the initial namespaces")


# How the kit starts the observer: once for all runs, or once for each.
STARTS = {"once": "--observe", "each": "--observe-each"}


# How many times a check is made again whose observer the proc connector
# lost events to (under load it drops a message now and then, unsaid).
ATTEMPTS = 6


def observe(mode, *options, work, scenarios=(), jobs="4", ready="{ready}", start="--observe",
            expected=None):
    """quarn-check START (--observe or --observe-each) with the test observer
    in MODE, ready at READY, a JSON report in WORK; the run and the report.
    Where a run that is not as EXPECTED (a test of the run) had an observer
    the proc connector lost events to, the check is made again, the test
    skipped if that is so in each of ATTEMPTS."""
    report = os.path.join(work, "v.json")
    chosen = [word for s in scenarios for word in ("--scenario", s)]
    lost, ended = os.path.join(work, "events-lost"), os.path.join(work, "observer-ended")
    for _ in range(ATTEMPTS):
        for marker in (lost, ended):
            if os.path.exists(marker):
                os.remove(marker)
        run = run_check(start, "--jobs", jobs, "--adapter", "events", "--json", report,
                        *chosen, *options, "--", sys.executable, OBSERVER, mode, "{events}",
                        ready, SUBJECT, work)
        if expected is None or expected(run) or not os.path.exists(lost):
            break
        say("the proc connector lost events to the observer: the check made again")
    else:
        pytest.skip(f"the proc connector lost events in each of {ATTEMPTS} attempts")
    with open(report) as file:
        document = json.load(file)
    assert schema_errors("report", document) == [], schema_errors("report", document)
    return run, document


def observers_left(work):
    """The test observers of the test whose folder is WORK still running,
    from /proc (its own, so killed once named; other tests' run at the same
    time): every one has ended by the time quarn-check has."""
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as file:
                words = file.read().split(b"\0")
        except OSError:
            continue
        if OBSERVER.encode() in words and work.encode() in words and \
                process_alive(int(entry)):
            left.append(int(entry))
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


# condition: (quarn-check's options, the observer's READY).
READY = {
    "ready-file": ([], "{ready}"),
    "ready-line": (["--ready-line", "^proc_observer: watching$"], "-"),
}


@pytest.mark.parametrize("start", sorted(STARTS))
@pytest.mark.parametrize("condition", sorted(READY))
def test_correct_observer_passes_every_scenario_at_four_jobs(condition, start):
    needs_proc_connector()
    options, ready = READY[condition]
    with tempfile.TemporaryDirectory() as work:
        run, report = observe("right", *options, ready=ready, work=work, start=STARTS[start],
                              expected=lambda run: run.failing() == set() and run.status == 0)
    say(run.stderr)
    assert run.failing() == set() and run.status == 0, run.report()
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    # What the proc connector cannot give is not checked, and said so.
    assert "ok (events: 7 checks made, 3 not checked: exec_path, former_tid, order)" \
        in run.stderr, run.report()
    assert observers_left(work) == []


# mistake: (the scenarios it fails, why, what the message must name).
MISTAKES = {
    "old-tid": (
        WORKER_EXECS,
        "a worker's exec is given the worker's old thread id as its tid",
        r"events: the exec of image 1: expected pid and tid (\d+) \(the process id\), "
        r"seen exec pid \1 tid (?!\1)\d+"),
    "leader-end": (
        WORKER_EXECS,
        "the leader's end at a worker's exec is written as the process's exit",
        r"events: process_exit: expected none before the last exec"),
    "no-flush": (
        set(SCENARIOS),
        "it ends at SIGINT without writing what it holds: every run's events lost",
        r"events: expected a readable report, seen \S*events: missing or unreadable"),
}


@pytest.mark.parametrize("start", sorted(STARTS))
@pytest.mark.parametrize("mistake", sorted(MISTAKES))
def test_observer_mistake_fails_exactly_what_it_touches(mistake, start):
    needs_proc_connector()
    expected, why, names = MISTAKES[mistake]
    with tempfile.TemporaryDirectory() as work:
        run, _ = observe(mistake, work=work, start=STARTS[start],
                         expected=lambda run: run.failing() == expected and run.status == 1
                         and all(re.search(names, run.point(s).text(), re.DOTALL)
                                 for s in expected))
    say(f"{mistake}: expected to fail {sorted(expected)}: {why}\n{run.stderr}")
    assert run.failing() == expected and run.status == 1, run.report()
    for scenario in expected:
        text = run.point(scenario).text()
        assert re.search(names, text, re.DOTALL), f"{scenario}: not /{names}/: {text}"
    assert observers_left(work) == []


# How an observer goes wrong: (its mode, quarn-check's options, the status,
# the failing scenarios or None where nothing ran, what the kit says, for
# the observer of every run or of its own). One that ends once ready is
# given alarm/3 alone, whose run outlasts its end: a shorter run may end
# before it and be judged on what it wrote.
BAD_OBSERVERS = {
    "never-ready": ("never-ready", ["--timeout", "2"], 77, None,
                    r"quarn-check: the observer \S+ was not ready within 2 s: waiting for "
                    r"the tool's ready file \S*ready \(\{ready\}\)"),
    "ends-at-once": ("exits-early", [], 1, {"alarm/3"},
                     r"the observer: expected watching until (every|the) run had ended .*"
                     r"seen it ended by itself with exit 0"),
    "ignores-stop": ("ignores-stop", [], 1, {"main/0", "relay/3"},
                     r"the observer's end: expected an end within 5 s of SIGINT, or of "
                     r"SIGTERM after it, seen still running after both: killed \(SIGKILL\)"),
    "forks-and-leaves": ("forks-and-leaves", [], 1, {"alarm/3"},
                         r"the observer: expected watching .*ended by itself with exit 0.*"
                         r"processes left running: expected none once the observer has "
                         r"ended, seen \d+ \(python3?\) \(killed\)"),
}


@pytest.mark.parametrize("start", sorted(STARTS))
@pytest.mark.parametrize("case", sorted(BAD_OBSERVERS))
def test_bad_observer_is_named_and_nothing_of_it_is_left(case, start):
    needs_proc_connector()
    mode, options, status, failing, names = BAD_OBSERVERS[case]
    with tempfile.TemporaryDirectory() as work:
        run, report = observe(mode, *options, scenarios=sorted(failing or {"main/0", "relay/3"}),
                              work=work, start=STARTS[start])
    say(run.stdout + run.stderr)
    assert run.status == status, run.report()
    if failing is None:
        assert run.plan_skip and re.search(names, run.stderr), run.report()
        assert {s["verdict"] for s in report["scenarios"]} == {"skip"}, report
    else:
        assert run.failing() == failing, run.report()
        for scenario in failing:
            text = run.point(scenario).text()
            assert re.search(names, text, re.DOTALL), f"{scenario}: not /{names}/: {text}"
    assert observers_left(work) == []


@pytest.mark.parametrize("start", sorted(STARTS))
def test_observer_that_ends_before_ready_is_77_with_its_reason(start):
    run = run_check(STARTS[start], "--scenario", "main/0", "--scenario", "relay/3", "--", "/bin/sh", "-c",
                    "echo 'needs root, it says' >&2; exit 3", "sh", "{ready}")
    say(run.stdout + run.stderr)
    assert run.status == 77 and run.plan_skip, run.report()
    assert re.search(r"quarn-check: the observer /bin/sh ended before it was ready, with "
                     r"exit 3; its output: needs root, it says", run.stderr), run.report()


def test_observer_ending_during_the_runs_keeps_the_verdicts_before():
    needs_proc_connector()
    # One run at a time: it ends at the second run's start, so the first run
    # was judged on what it wrote, and the second, whose 3-second alarm
    # outlasts the observer's writing and end, cannot be.
    with tempfile.TemporaryDirectory() as work:
        run, _ = observe("ends-at-second-run", scenarios=["main/0", "alarm/3"], jobs="1",
                         work=work, expected=lambda run: len(run.passing()) == 1)
    say(run.stderr)
    first, second = [p.scenario for p in run.points]
    assert run.passing() == {first} and run.failing() == {second}, run.report()
    assert re.search(r"the observer: expected watching until every run had ended .*seen it "
                     r"ended by itself with exit 3", run.point(second).text()), run.report()
    assert run.status == 1 and observers_left(work) == []


def test_observer_of_each_run_ending_in_its_run_fails_that_run_only():
    needs_proc_connector()
    # Two runs of alarm/3, one at a time: the first run's observer ends at
    # its subject's start, which the 3-second alarm outlasts; the second run
    # has an observer of its own, which watches it to the end.
    with tempfile.TemporaryDirectory() as work:
        run, report = observe("ends-in-one-run", "--repeat", "2", scenarios=["alarm/3"],
                              jobs="1", start="--observe-each", work=work,
                              expected=lambda run: "FAILED 1 of 2 runs" in run.stderr)
        ended = os.path.exists(os.path.join(work, "observer-ended"))
    say(run.stderr)
    assert ended and run.failing() == {"alarm/3"} and run.status == 1, run.report()
    assert "FAILED 1 of 2 runs" in run.stderr, run.report()
    text = run.point("alarm/3").text()
    assert re.search(r"the observer: expected watching until the run had ended .*seen it "
                     r"ended by itself with exit 3", text), text
    # The run whose observer watched to the end was judged on its events.
    judged = [o for o in report["scenarios"][0]["observations"] if "checks_made" in o]
    assert len(judged) == 1, report
    assert observers_left(work) == []


# The ways the command line cannot give an observer: (arguments, message).
USAGE = {
    "no-ready-condition": (["--observe", "--", "/bin/true"],
                           "--observe needs a ready condition"),
    "with-attach": (["--observe", "--attach", "--", "/bin/true", "{pid}"],
                    "--attach and --observe: give one way to start TOOL"),
    "no-tool": (["--observe"], "--observe needs a TOOL"),
    "pid": (["--observe", "--", "/bin/true", "{pid}", "{ready}"],
            "{pid} and {tid} in TOOL-ARGS need --attach"),
    "each-no-ready-condition": (["--observe-each", "--", "/bin/true"],
                                "--observe-each needs a ready condition"),
    "each-with-attach": (["--observe-each", "--attach", "--", "/bin/true", "{pid}"],
                         "--attach and --observe-each: give one way to start TOOL"),
    "each-with-observe": (["--observe-each", "--observe", "--", "/bin/true", "{ready}"],
                          "--observe and --observe-each: give one way to start the observer"),
    "each-no-tool": (["--observe-each"], "--observe-each needs a TOOL"),
    "each-pid": (["--observe-each", "--", "/bin/true", "{tid}", "{ready}"],
                 "{pid} and {tid} in TOOL-ARGS need --attach"),
    "each-own-status": (["--observe-each", "--tool-status", "own", "--", "/bin/true",
                         "{ready}"], "--tool-status own and --observe-each"),
}


@pytest.mark.parametrize("case", sorted(USAGE))
def test_observe_usage_errors(case):
    args, message = USAGE[case]
    run = run_check(*args)
    assert run.status == 2 and message in run.stderr, run.report()


# What forkstat may get wrong on a loaded machine: it tells a new thread
# from a new process by the thread's /proc entry, so a worker that has ended
# by then is shown as a process (no clone; its end a process's), and its
# socket overflows in a burst (ends lost); its lines come as each
# processor's messages do, so a worker's end may show after the exec.
FORKSTAT_LOSSES = (r"events: (clone of worker \d+: expected a clone event with tid \d+, "
                   r"seen none|thread_exit of worker \d+: expected (one .*, seen none|"
                   r"before the exec .*after it))")


def forkstat_loss(item):
    """True if the failure ITEM is one of forkstat's losses: a worker's
    clone or end missing, or a worker's end shown as another process's."""
    said = f"{item['what']}: expected {item['expected']}, seen {item['seen']}"
    if re.match(FORKSTAT_LOSSES, said):
        return True
    subject = re.search(r"\bpid (\d+)", item["expected"])
    shown = re.search(r"process_exit pid (\d+)", item["seen"])
    return bool(item["what"] == "events: process_exit" and subject and shown and
                subject.group(1) != shown.group(1))


def test_forkstat_through_its_converter_gets_every_exec_and_end():
    require("forkstat")
    needs_proc_connector()
    # A burst of thousands of events overflows its socket: an exec may be
    # lost there too, so the scenarios with one are left out.
    steady = [s for s in SCENARIOS if s not in ("relay/100", "relay/1000", "chain/50")]
    chosen = [word for s in steady for word in ("--scenario", s)]
    with tempfile.TemporaryDirectory() as work:
        run = run_check("--observe", "--adapter", "events", "--keep", work, *chosen, "--",
                        os.path.join(CONVERTERS, "forkstat-events"), "{events}", "{ready}")
    say(run.stderr)
    assert run.status in (0, 1) and [p.scenario for p in run.points] == steady, run.report()
    # Every exec, every process's end and its status right; a failure only
    # where forkstat lost a thread, which the kit names.
    for scenario in run.failing():
        for failure in run.point(scenario).yaml["failures"]:
            for item in failure["differed"]:
                if "what" in item:  # not the count of those not shown
                    assert forkstat_loss(item), item
    assert "ok (events: 8 checks made, 2 not checked: exec_path, former_tid)" in run.stderr, \
        run.report()


BPFTRACE_DAEMON = os.path.join(CONVERTERS, "bpftrace-events")
FAKE_BPFTRACE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "kit", "fixtures",
                             "fake-bpftrace")


@pytest.mark.parametrize("start", sorted(STARTS))
def test_bpftrace_daemon_passes_every_scenario_with_every_check(start):
    require("bpftrace")
    with tempfile.TemporaryDirectory() as work:
        run = run_check(STARTS[start], "--jobs", "4", "--adapter", "events", "--keep", work,
                        "--", BPFTRACE_DAEMON, "--observe", "{events}", "{ready}")
    say(run.stderr)
    if run.status == 77 and "could not attach its tracepoints" in run.stderr:
        pytest.skip("bpftrace cannot attach here: " + run.stderr.strip().splitlines()[-1])
    assert run.failing() == set() and run.status == 0, run.report()
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    # Every process's thread clones, execs with their former tid and path,
    # ends and exit codes: nothing declared missing, nothing unchecked;
    # reuse/3 has the child's check besides.
    for scenario in SCENARIOS:
        made = 11 if scenario == "reuse/3" else 10
        assert f"quarn-check: {scenario}: ok (events: {made} checks made)," in run.stderr, \
            run.report()


def test_bpftrace_daemon_that_cannot_attach_is_77_with_its_reason():
    # The stand-in bpftrace fails as the real one does without BPF: the
    # daemon is never ready, and says why.
    env = dict(os.environ, PATH=FAKE_BPFTRACE + ":/usr/bin:/bin",
               QUARN_BPFTRACE_FAIL="no BPF here")
    run = run_check("--observe", "--adapter", "events", "--scenario", "main/0", "--",
                    BPFTRACE_DAEMON, "--observe", "{events}", "{ready}", env=env)
    say(run.stderr)
    assert run.status == 77 and run.plan_skip, run.report()
    assert re.search(r"quarn-check: the observer \S+bpftrace-events ended before it was ready, "
                     r"with exit 77; its output: bpftrace-events: bpftrace could not attach its "
                     r"tracepoints here \(root and BPF needed\): ERROR: no BPF here",
                     run.stderr), run.report()


def test_bpftrace_daemon_slow_to_stop_writes_its_events_within_the_kits_grace():
    # bpftrace that does not stop at SIGINT (as on a busy machine): the
    # daemon writes its events once every buffer's mark is in, kills
    # bpftrace and ends before the kit's SIGKILL. The stand-in traces no
    # subject, so the run fails on its events, which are there.
    env = dict(os.environ, PATH=FAKE_BPFTRACE + ":/usr/bin:/bin", QUARN_BPFTRACE_SLOW_STOP="1")
    run = run_check("--observe", "--adapter", "events", "--scenario", "main/0", "--",
                    BPFTRACE_DAEMON, "--observe", "{events}", "{ready}", env=env)
    say(run.stderr)
    assert run.failing() == {"main/0"}, run.report()
    text = run.point("main/0").text()
    assert "first event of the subject" in text, run.report()
    assert "missing or unreadable" not in text and "the observer's end" not in text, run.report()
