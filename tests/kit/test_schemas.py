# SPDX-License-Identifier: MIT
"""The kit's machine-readable contract: the --json file and the events format
each follow the JSON Schema the kit ships (kit/schemas/), read by Debian's
python3-jsonschema. A real report follows its schema, and each way of
breaking the contract is refused by it; the events that the converters the
kit ships write, from real runs and from the fixtures of real bpftrace
output, follow theirs, and the lines the kit refuses are refused by it."""
import copy
import glob
import json
import os
import tempfile

import pytest

from kit_support import (CONVERTERS, HERE, run_check, run_process, say, schema_errors,
                         tracer_args)

FIXTURES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "kit", "fixtures")
KEEPS_EVENTS = os.path.join(HERE, "tools", "keeps_events.sh")


def real_report(work):
    """The --json file of a run with every verdict the kit gives but skip:
    the test tracer's old-tid mistake under an expect file, with the events
    adapter, so that observations hold events and checks."""
    expect = os.path.join(work, "expect")
    with open(expect, "w") as file:
        file.write("relay/3 reports the exec on the old tid\nmain/3 was broken\n")
    verdicts = os.path.join(work, "v.json")
    run = run_check("--json", verdicts, "--expect", expect, "--adapter", "events",
                    "--scenario", "main/*", "--scenario", "relay/3", "--scenario", "worker/3",
                    "--", *tracer_args("exec-on-old-tid"))
    assert run.status == 1, run.report()
    with open(verdicts) as file:
        return json.load(file)


def first(report, verdict):
    return next(s for s in report["scenarios"] if s["verdict"] == verdict)


def first_event(report, kind):
    for s in report["scenarios"]:
        for o in s["observations"]:
            for e in o["events"]:
                if e["event"] == kind:
                    return e
    raise AssertionError(f"no {kind} event in {report}")


# mistake: what it does to a real report, which the schema must refuse.
BREAKS = {
    "another-schema-version": lambda r: r.update(schema_version=2),
    "verdict-not-in-the-list": lambda r: first(r, "pass").update(verdict="passed"),
    "no-totals": lambda r: r.pop("totals"),
    "reason-on-a-pass": lambda r: first(r, "pass").update(reason="why"),
    "known-without-its-line": lambda r: first(r, "known").update(expected_by=None),
    "failure-not-failing": lambda r: first(r, "fail").update(failing=False),
    "known-failing": lambda r: first(r, "known").update(failing=True),
    "an-end-both-ways": lambda r: first(r, "pass")["observations"][0].update(
        end={"status": 42, "signal": 9}),
    "pid-as-text": lambda r: first(r, "pass")["observations"][0].update(tool_pid="12"),
    "exec-without-path": lambda r: first_event(r, "exec").pop("path"),
    "exec-failed-without-errno": lambda r: first(r, "fail")["observations"][0]["events"].append(
        {"event": "exec_failed", "pid": 1, "tid": 2}),
}


def test_report_follows_its_schema_and_each_break_is_refused():
    with tempfile.TemporaryDirectory() as work:
        report = real_report(work)
    verdicts = {s["verdict"] for s in report["scenarios"]}
    assert verdicts == {"pass", "fail", "known", "fixed"}, report
    assert schema_errors("report", report) == [], schema_errors("report", report)
    for name, mistake in BREAKS.items():
        broken = copy.deepcopy(report)
        mistake(broken)
        errors = schema_errors("report", broken)
        say(f"{name}: {errors[:2]}")
        assert errors, f"the schema takes a report with the mistake {name}"


def bpftrace_fixture_events(work, fixture):
    """The events bpftrace-events writes from FIXTURE, real bpftrace output
    replayed by the stand-in bpftrace (no BPF needed)."""
    events = os.path.join(work, "events")
    env = dict(os.environ, PATH=os.path.join(FIXTURES, "fake-bpftrace") + ":/usr/bin:/bin",
               QUARN_BPFTRACE_LINES=os.path.join(FIXTURES, fixture))
    done = run_process([os.path.join(CONVERTERS, "bpftrace-events"), events, "--",
                        "/bin/sh", "-c", "exit 42"], deadline=300, env=env)
    assert done.returncode == 42, done
    return [events]


def kit_run_events(work, *tool):
    """The events files TOOL (which writes {events}) wrote in every scenario
    of a quarn-check run, each kept by keeps_events.sh; every scenario must
    pass, so that the events are those of runs as the kit wants them."""
    run = run_check("--adapter", "events", "--jobs", "2", "--",
                    KEEPS_EVENTS, work, "{events}", "--", *tool, deadline=900)
    say(run.stdout)
    assert run.status == 0 and run.failing() == set(), run.report()
    return sorted(glob.glob(os.path.join(work, "events-*.jsonl")))


# source: how its events are made, and the kinds they must hold between them.
ALL_KINDS = {"clone", "exec", "exec_failed", "thread_exit", "process_exit"}
SOURCES = {
    "bpftrace-fixture-relay-100": (
        lambda work: bpftrace_fixture_events(work, "bpftrace-relay-100.txt"),
        {"clone", "exec", "thread_exit", "process_exit"}),
    "bpftrace-fixture-failed-3": (
        lambda work: bpftrace_fixture_events(work, "bpftrace-failed-3.txt"),
        {"clone", "exec", "exec_failed", "thread_exit", "process_exit"}),
    "strace-events": (
        lambda work: kit_run_events(work, os.path.join(CONVERTERS, "strace-events"), "{events}"),
        ALL_KINDS),
    "test-tracer": (
        lambda work: kit_run_events(work, *tracer_args()),
        {"clone", "exec", "thread_exit", "process_exit"}),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_converters_write_what_the_events_schema_describes(source):
    make, kinds = SOURCES[source]
    if source == "strace-events" and not os.path.exists("/usr/bin/strace"):
        pytest.skip("strace is not installed here")
    with tempfile.TemporaryDirectory() as work:
        files = make(work)
        assert files, f"{source} left no events file"
        seen = set()
        for path in files:
            with open(path) as file:
                for number, line in enumerate(file, 1):
                    if not line.strip():
                        continue
                    event = json.loads(line)
                    seen.add(event["event"])
                    errors = schema_errors("events", event)
                    assert errors == [], f"{path}:{number}: {line}{errors}"
    say(f"{source}: {len(files)} files, kinds {sorted(seen)}")
    assert kinds <= seen, f"{source} wrote {sorted(seen)}, expected {sorted(kinds)} among them"


# Lines the kit refuses (quarn-check(1), EVENTS), which the schema must refuse.
REFUSED = {
    "unknown-event": {"event": "fork", "pid": 1, "tid": 2},
    "no-event": {"pid": 1, "tid": 2},
    "clone-without-tid": {"event": "clone", "pid": 1},
    "tid-as-text": {"event": "thread_exit", "pid": 1, "tid": "2"},
    "exec-without-path": {"event": "exec", "pid": 1, "tid": 1, "former_tid": 2},
    "exec-path-a-number": {"event": "exec", "pid": 1, "tid": 1, "former_tid": 2, "path": 7},
    "exec-failed-without-errno": {"event": "exec_failed", "pid": 1, "tid": 2},
    "exit-both-ways": {"event": "process_exit", "pid": 1, "status": 0, "signal": 9},
    "exit-neither-way": {"event": "process_exit", "pid": 1},
    "time-as-text": {"event": "clone", "pid": 1, "tid": 2, "time": "1.5"},
    "capability-not-boolean": {"event": "capabilities", "clone": "no"},
    "capability-unknown": {"event": "capabilities", "threads": False},
    "not-an-object": [1, 2],
}
# Lines it takes, which the schema must take: every field, fields it ignores,
# the exec of a file that declares no former_tid.
TAKEN = [
    {"event": "clone", "pid": 1, "tid": 2, "time": 0.5},
    {"event": "exec", "pid": 1, "tid": 1, "former_tid": 2, "path": "/bin/x", "cpu": 3},
    {"event": "exec", "pid": 1, "tid": 1, "path": "/bin/x"},
    {"event": "exec_failed", "pid": 1, "tid": 2, "errno": 2},
    {"event": "thread_exit", "pid": 1, "tid": 2},
    {"event": "process_exit", "pid": 1, "signal": 6},
    {"event": "process_exit", "pid": 1, "status": 0, "time": 3},
    {"event": "capabilities", "former_tid": False, "ordered": True},
]


def test_events_schema_refuses_what_the_kit_refuses_and_takes_the_rest():
    for name, line in REFUSED.items():
        assert schema_errors("events", line), f"the schema takes {name}: {line}"
    for line in TAKEN:
        assert schema_errors("events", line) == [], (line, schema_errors("events", line))
