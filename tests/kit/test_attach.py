# SPDX-License-Identifier: MIT
"""Attach mode: the subject starts bare, the tool attaches to it by its pid,
and the kit signals it only once the tool is ready. The test attacher passes
every scenario with each ready condition; with each attacher's mistake it
fails exactly the scenarios the mistake touches, naming what differed; a tool
that never becomes ready is named with the condition waited for, and one
the kernel refuses is skipped with status 77; nothing of either is left
running."""
import json
import os
import re
import shutil
import tempfile

import pytest

from kit_support import (SCENARIOS, TRACER, process_alive, require, run_check, say,
                          schema_errors)

# The scenarios whose exec succeeds: all but the failed exec and exit/3,
# which ends by a worker's exit_group instead.
EXEC_SUCCEEDS = set(SCENARIOS) - {"failed/3", "exit/3"}


def attacher(*extra):
    """The test tracer attaching to the subject, writing events."""
    return [TRACER, "--events", "{events}", "--attach", "{pid}", "--tid", "{tid}", *extra]


def check_attached(*args, scenarios=(), work=None):
    """quarn-check --attach ARGS with a JSON report in WORK; the run and the
    report."""
    report = os.path.join(work, "v.json")
    chosen = [word for s in scenarios for word in ("--scenario", s)]
    run = run_check("--attach", "--jobs", "4", "--json", report, *chosen, *args)
    with open(report) as file:
        document = json.load(file)
    assert schema_errors("report", document) == [], schema_errors("report", document)
    return run, document


def attached_pids(report):
    """The pids of every run's attached tool, from the JSON report."""
    return [o["attached"]["pid"] for s in report["scenarios"] for o in s["observations"]
            if o.get("attached")]


# condition: (quarn-check's options, the attacher's own).
READY = {
    "attached": ([], []),
    "ready-file": ([], ["--ready-file", "{ready}"]),
    "ready-line": (["--ready-line", "^quarn-test-tracer: attached to [0-9]+ threads$"], []),
}


@pytest.mark.parametrize("condition", sorted(READY))
def test_correct_attacher_passes_every_scenario(condition):
    options, own = READY[condition]
    with tempfile.TemporaryDirectory() as work:
        run, report = check_attached("--adapter", "events", *options, "--",
                                     *attacher(*own), work=work)
    say(run.stderr)
    assert run.failing() == set() and run.status == 0, run.report()
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    # The start and the first image's clones came before the attach.
    assert "ok (events: 8 checks made, 2 not checked: start, clone)" in run.stderr, run.report()
    assert all(o["attached"]["end"] == {"status": 0}
               for s in report["scenarios"] for o in s["observations"]), report


# mistake: (the scenarios it fails, why, what the message must name).
MISTAKES = {
    "signal-itself": (
        set(SCENARIOS),
        "the attacher sends SIGINT to the signalled thread itself and says it "
        "is ready only once the subject has exec'd or ended: every scenario "
        "has gone on before the kit's signal",
        r"signal: expected the subject still waiting for the kit's signal.*"
        r"gone on before the kit signalled it"),
    "detach-at-exec": (
        EXEC_SUCCEEDS,
        "the attacher detaches at the exec: nothing of the new image is "
        "reported; failed/3 and exit/3 have no exec",
        r"events: (process_exit: expected one.*seen none|exec events)"),
    "crash-at-end": (
        set(SCENARIOS),
        "the attacher dies by SIGSEGV once the subject has ended: its own end "
        "is a crash in every scenario, whatever the subject did",
        r"the tool's end: expected an exit of its own, not a crash, seen signal 11"),
}


@pytest.mark.parametrize("mistake", sorted(MISTAKES))
def test_attacher_mistake_fails_exactly_what_it_touches(mistake):
    expected, why, names = MISTAKES[mistake]
    with tempfile.TemporaryDirectory() as work:
        run, report = check_attached("--adapter", "events", "--",
                                     *attacher("--ready-file", "{ready}", "--mistake", mistake),
                                     work=work)
    say(f"{mistake}: expected to fail {sorted(expected)}: {why}\n{run.stderr}")
    assert run.failing() == expected, run.report()
    assert run.status == 1, run.report()
    for scenario in expected:
        text = run.point(scenario).text()
        assert re.search(names, text, re.DOTALL), f"{scenario}: not /{names}/: {text}"
    assert [pid for pid in attached_pids(report) if process_alive(pid)] == [], report


# condition: (quarn-check's options, the attacher's own, what the verdict names).
NEVER_READY = {
    "attached": ([], [], r"the tool to attach: TracerPid of every thread of \d+ naming the "
                         r"tool or one of its descendants"),
    "ready-file": ([], ["--ready-file", "{ready}"], r"the tool's ready file \S*ready \(\{ready\}\)"),
    "ready-line": (["--ready-line", "^ready$"], [],
                   r"the tool's ready line: a line of its output matching \^ready\$"),
}


@pytest.mark.parametrize("condition", sorted(NEVER_READY))
def test_tool_that_never_becomes_ready_is_named_with_its_condition(condition):
    options, own, names = NEVER_READY[condition]
    with tempfile.TemporaryDirectory() as work:
        run, report = check_attached("--timeout", "2", *options, "--",
                                     *attacher(*own, "--mistake", "never-ready"),
                                     scenarios=["main/0", "relay/3"], work=work)
    say(run.stdout)
    assert run.status == 1 and run.failing() == {"main/0", "relay/3"}, run.report()
    for scenario in ("main/0", "relay/3"):
        assert re.search(r"timeout.*timed out waiting for " + names,
                         run.point(scenario).text()), run.report()
    pids = attached_pids(report)
    assert len(pids) == 2 and [pid for pid in pids if process_alive(pid)] == [], report


# As strace says it, run as nobody: the kernel refuses to let it trace root's
# subject. WHEN: which scenarios it is refused in (a shell test on {pid} and
# {tid}: where the kit signals a worker); the others are traced as root.
REFUSED_STRACE = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "strace", "-f", "-o", "/dev/null", "-p"]


@pytest.mark.parametrize("when", ["always", "where-a-worker-is-signalled"])
def test_attach_refused_by_the_kernel_is_skipped_with_77(when):
    if not os.path.exists("/usr/bin/setpriv") or not os.path.exists("/usr/bin/strace"):
        pytest.skip("setpriv or strace is not installed here")
    if os.getuid() != 0:
        pytest.skip("needs root, for the tool run as another user to be refused")
    scenarios = ["main/0", "worker/3", "relay/3", "nested/3"]
    if when == "always":
        tool = [*REFUSED_STRACE, "{pid}"]
        refused = set(scenarios)
    else:
        tool = ["/bin/sh", "-c",
                'if [ "$1" = "$2" ]; then exec strace -f -o /dev/null -p "$1"; fi; '
                'shift 2; exec "$@"', "sh", "{pid}", "{tid}", *REFUSED_STRACE, "{pid}"]
        refused = {"worker/3", "nested/3"}
    with tempfile.TemporaryDirectory() as work:
        run, report = check_attached("--", *tool, scenarios=scenarios, work=work)
    say(run.stdout + run.stderr)
    assert run.status == 77, run.report()
    assert run.failing() == set(), run.report()
    verdicts = {s["id"]: s["verdict"] for s in report["scenarios"]}
    assert verdicts == {s: "skip" if s in refused else "pass" for s in scenarios}, report
    for scenario in refused:
        point = run.point(scenario)
        assert point.directive.startswith("the kernel refused the attach (EPERM)") or \
            "the kernel refused the attach (EPERM)" in point.directive, run.report()
        assert re.search(rf"quarn-check: {scenario}: skipped: the kernel refused the attach "
                         r"\(EPERM\): .*Operation not permitted", run.stderr), run.report()
    assert [pid for pid in attached_pids(report) if process_alive(pid)] == [], report


# cause: (scenario, the tool, the end of the reason its refusal is skipped
# with). zombie/3's leader has ended when the tool attaches by its process
# id, which no privilege allows; strace run as nobody lacks the privilege to
# trace root's subject (or Yama's scope forbids it).
REFUSAL_CAUSES = {
    "zombie-leader": ("zombie/3", ["strace", "-f", "-o", "/dev/null", "-p", "{pid}"],
                      r"\(the main thread has ended: the kernel refuses an attach to a "
                      r"zombie leader by its process id\)"),
    "other-user": ("main/0", [*REFUSED_STRACE, "{pid}"],
                   r"\((no Yama ptrace_scope here: the tool lacks the privilege to trace "
                   r"the subject|kernel\.yama\.ptrace_scope is [0-9]+)\)"),
}


@pytest.mark.parametrize("cause", sorted(REFUSAL_CAUSES))
def test_attach_refusal_is_skipped_with_what_refused_it(cause):
    require("strace")
    scenario, tool, reason = REFUSAL_CAUSES[cause]
    if tool[0] == "setpriv" and (shutil.which("setpriv") is None or os.getuid() != 0):
        pytest.skip("needs setpriv and root, for the tool run as another user to be refused")
    with tempfile.TemporaryDirectory() as work:
        run, report = check_attached("--", *tool, scenarios=[scenario], work=work)
    say(run.stdout + run.stderr)
    assert run.status == 77, run.report()
    said = re.compile(r"the kernel refused the attach \(EPERM\): [^\n]*Operation not "
                      r"permitted[^\n]* " + reason + "$", re.M)
    # The same reason in the TAP, the summary line and the JSON.
    assert said.search(run.point(scenario).directive), run.report()
    assert re.search(rf"^quarn-check: {scenario}: skipped: ", run.stderr, re.M) and \
        said.search(run.stderr), run.report()
    [entry] = report["scenarios"]
    assert entry["verdict"] == "skip" and said.search(entry["skipped"]), entry
    assert [pid for pid in attached_pids(report) if process_alive(pid)] == [], report
