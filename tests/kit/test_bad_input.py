# SPDX-License-Identifier: MIT
"""Bad input gets a clear message and a verdict, never a crash of the kit:
an unknown scenario or option, a tool that is not there or dies at start, a
spoilt events file, and a tool that never exits, which is killed with all it
started. And well-formed events that are wrong in one way each fail the
events check that looks at it."""
import json
import os
import re
import sys
import tempfile

import junitparser
import pytest

from kit_support import HERE, SCENARIOS, TRACER, process_alive, run_check, say

TOOLS = os.path.join(HERE, "tools")
# The man page's status for a command line the kit cannot run.
USAGE_STATUS = 2


@pytest.mark.parametrize("args,said", [
    (["--scenario", "no-such/7"], "no-such/7 matches no scenario"),
    (["--frobnicate"], "frobnicate"),
    (["--repeat", "many"], "--repeat: a whole number from 1 to 1000000, not many"),
    (["--jobs", "4x"], "--jobs: a whole number from 1 to 1024, not 4x"),
    (["--timeout", "nan"], "--timeout: a number of seconds from 0.1 to 86400, not nan"),
    (["--timeout", "inf"], "not inf"),
    (["--adapter", "crystal-ball"], "crystal-ball"),
    (["--json", "/nonexistent/verdicts.json"],
     "--json /nonexistent/verdicts.json: cannot write it: No such file or directory"),
    (["--junit", "/proc/self/verdicts.xml"], "--junit /proc/self/verdicts.xml: cannot write it"),
    # A folder that is there but takes no new folder: /proc/self, even for root.
    (["--keep", "/proc/self"], "--keep /proc/self: cannot write in it"),
    (["--keep", "/dev/null/logs"], "--keep /dev/null/logs: cannot make it"),
    (["--attach", "--", "strace", "-f", "-o", "{log}"], "--attach needs {pid} in TOOL-ARGS"),
    (["--attach"], "--attach needs a TOOL"),
    (["--attach", "--ready-line", "(unclosed", "--", "sleep", "{pid}"],
     "--ready-line (unclosed: not a regular expression"),
    (["--ready-line", "ready", "--", "sleep", "1"], "--ready-line needs --attach"),
    (["--", "strace", "-p", "{pid}"], "{pid}, {tid} and {ready} in TOOL-ARGS need --attach"),
    (["--attach", "--tool-status", "own", "--", "strace", "-p", "{pid}"],
     "--tool-status own and --attach"),
], ids=["unknown-scenario", "unknown-option", "bad-number", "bad-jobs", "nan-seconds",
        "infinite-seconds", "unknown-adapter", "json-in-no-folder", "junit-unwritable",
        "keep-unwritable", "keep-under-a-file", "attach-without-pid", "attach-without-tool",
        "ready-line-no-regex", "ready-line-without-attach", "pid-without-attach",
        "attach-with-own-status"])
def test_bad_command_line_gets_usage(args, said):
    # Every one is found before any run: the usage status at once, no verdicts.
    run = run_check(*args, deadline=60)
    assert run.status == USAGE_STATUS, run.report()
    assert run.points == [], run.report()
    assert said in run.stderr, run.report()


@pytest.mark.parametrize("number", ["9", "19", "32", "0", "twelve"])
def test_readiness_signal_that_cannot_wait_is_refused(number):
    # SIGKILL would end the kit and SIGSTOP stop it for good; 32 is the C
    # library's own. The kit says so and ends with 99 instead.
    run = run_check("--scenario", "main/0",
                    env=dict(os.environ, QUARN_READINESS_SIGNAL=number), deadline=60)
    assert run.status == 99, run.report()
    assert f"QUARN_READINESS_SIGNAL {number} is a signal that cannot be blocked" in run.stderr \
        or f"QUARN_READINESS_SIGNAL is no signal number: {number}" in run.stderr, run.report()
    assert run.points == [], run.report()


def test_bpftrace_adapter_is_a_usage_error_that_names_the_wrapper():
    run = run_check("--adapter", "bpftrace", "bpftrace", "-o", "{log}", "-e", "BEGIN {}")
    assert run.status == USAGE_STATUS, run.report()
    assert "--adapter events kit/converters/bpftrace-events {events} " \
        "(installed as /usr/share/quarn-check/converters/bpftrace-events)" in run.stderr, \
        run.report()


def skipped_everywhere(args, scenarios):
    """quarn-check ARGS with a JSON and a JUnit report, for a TOOL that cannot
    run here: 77, and every report skipping every scenario for the same
    reason, which the run gives back."""
    with tempfile.TemporaryDirectory() as work:
        verdicts, junit = os.path.join(work, "v.json"), os.path.join(work, "v.xml")
        run = run_check("--json", verdicts, "--junit", junit, *args)
        assert run.status == 77, run.report()
        assert run.plan == "0" and run.points == [] and run.plan_skip, run.report()
        why = re.sub(r"^SKIP\s*", "", run.plan_skip, flags=re.I)
        with open(verdicts) as file:
            report = json.load(file)
        assert report["exit_status"] == 77 and report["skipped"] == why, report
        assert {s["id"]: s["verdict"] for s in report["scenarios"]} == \
            {s: "skip" for s in scenarios}, report
        xml = junitparser.JUnitXml.fromfile(junit)
        cases = [case for suite in ([xml] if isinstance(xml, junitparser.TestSuite) else xml)
                 for case in suite]
        assert [case.name for case in cases] == scenarios, open(junit).read()
        for case in cases:
            assert [type(r) for r in case.result] == [junitparser.Skipped], open(junit).read()
            assert case.result[0].message == why, open(junit).read()
    assert f"quarn-check: {why}" in run.stderr, run.report()
    return run


@pytest.mark.parametrize("tool", ["/nonexistent/tool", "no-such-tool-on-path"])
def test_tool_not_found_is_77(tool):
    run = skipped_everywhere(["--scenario", "main/0", "--", tool, "--flag"], ["main/0"])
    assert tool in run.plan_skip, run.report()


def test_tool_that_dies_at_start():
    # A tool that kills itself before it starts the subject cannot run it
    # here: 77, every report skipping everything, and the reason, which names
    # the tool and its signal.
    run = skipped_everywhere(["--scenario", "main/0", "--scenario", "relay/3", "--",
                              "/bin/sh", "-c", "kill -SEGV $$", "dying-tool"],
                             ["main/0", "relay/3"])
    say(run.stdout + run.stderr)
    assert re.search(r"/bin/sh.*signal 11", run.plan_skip), run.report()


def events_run(mode, scenario="relay/3"):
    """SCENARIO under the test tracer with its events file spoilt by MODE;
    the events file's path as the tool was given it."""
    with tempfile.TemporaryDirectory() as keep:
        env = dict(os.environ, QUARN_TEST_TRACER=TRACER)
        run = run_check("--adapter", "events", "--scenario", scenario,
                        "--keep", keep, "--",
                        sys.executable, os.path.join(TOOLS, "events_tool.py"),
                        mode, "{events}", "--", env=env)
    return run


# mode: (the line the message names, None for the file itself; what it says)
SPOILT = {
    "missing": (None, r"missing or unreadable"),
    "empty": (None, r"empty"),
    "truncated": ("last", r"not JSON \(truncated"),
    "not-json": (2, r"not JSON"),
    "unknown-event": (2, r"unknown event \W*teleport"),
}


@pytest.mark.parametrize("mode", sorted(SPOILT))
def test_spoilt_events_file_fails_naming_file_and_line(mode):
    line, why = SPOILT[mode]
    run = events_run(mode)
    say(run.stdout)
    assert run.status == 1, run.report()
    assert run.failing() == {"relay/3"}, run.report()
    text = run.point("relay/3").text()
    assert re.search(why, text), run.report()
    # The file by its path, and the line by its number.
    where = {None: r"/events: ", "last": r"/events:\d+: ", 2: r"/events:2: "}[line]
    assert re.search(where, text), f"not named /{where}/: {text}\n" + run.report()


def test_files_of_the_run_are_named_where_a_reader_finds_them():
    # A run's folder is emptied for the next run and removed at the end:
    # a message names a file of it by its kept copy, with --keep, or by its
    # name alone, never by the path that is gone.
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, QUARN_TEST_TRACER=TRACER, TMPDIR=work)
        for keep in (None, os.path.join(work, "kept")):
            run = run_check("--adapter", "events", "--scenario", "relay/3",
                            *(["--keep", keep] if keep else []), "--",
                            sys.executable, os.path.join(TOOLS, "events_tool.py"),
                            "not-json", "{events}", "--", env=env)
            said = "\n".join(run.point("relay/3").differed() +
                             [line for line in run.stderr.splitlines() if "relay/3" in line])
            assert "quarn-check-" not in said, run.report()
            if keep:
                kept = os.path.join(keep, "relay-3-run-1", "events")
                assert f"{kept}:2: not JSON" in said, run.report()
                assert os.path.exists(kept), run.report()
            else:
                assert re.search(r"(^|\s)events:2: not JSON", said), run.report()


# mode: what the message must say, naming the check that caught it.
BROKEN = {
    "no-clones": r"clone of worker \d+.*seen none",
    "exec-twice": r"exec events.*expected 2 exec events.*one more",
    "times-backwards": r"event times.*expected in order",
    "wrong-status": r"process_exit.*expected exit 42.*exit 43",
    "exit-not-last": r"process_exit.*none before the last exec.*/events:2\b",
}


@pytest.mark.parametrize("mode", sorted(BROKEN))
def test_each_events_check_fails_on_events_that_break_it(mode):
    # Well-formed events that are wrong in one way each: the check that
    # looks at that fails, and says so.
    run = events_run(mode)
    say(run.stdout)
    assert run.status == 1, run.report()
    assert run.failing() == {"relay/3"}, run.report()
    text = run.point("relay/3").text()
    assert re.search(BROKEN[mode], text, re.DOTALL), run.report()


def test_fields_the_format_lacks_are_ignored():
    run = events_run("extra-field")
    assert run.status == 0, run.report()
    assert run.passing() == {"relay/3"}, run.report()


def test_tool_that_never_exits_is_killed_with_its_group():
    with tempfile.TemporaryDirectory() as work:
        pidfile = os.path.join(work, "pids")
        run = run_check("--scenario", "main/0", "--timeout", "5", "--",
                        os.path.join(TOOLS, "never_exits.sh"), pidfile, "--")
        say(run.stdout + run.stderr)
        assert run.status == 1, run.report()
        assert run.failing() == {"main/0"}, run.report()
        assert re.search(r"timeout", run.point("main/0").text()), run.report()
        with open(pidfile) as file:
            pids = [int(word) for word in file.read().split()]
    # The tool, the subject it started and the child that ignores SIGTERM.
    assert len(pids) == 3, pids
    left = [pid for pid in pids if process_alive(pid)]
    assert left == [], f"still running after the kit ended: {left}\n" + run.report()


def test_tool_that_never_starts_the_subject_is_killed_with_what_it_started():
    # The tool starts a sleeper in a session of its own, then sleeps itself;
    # at the deadline both go, and the verdict says what the run waited for.
    marker = f"1000.{os.getpid()}"
    run = run_check("--timeout", "1", "--scenario", "relay/3", "sh", "-c",
                    f"setsid sleep {marker} & sleep {marker}; exec \"$@\"", "sh")
    assert run.status == 1, run.report()
    assert run.failing() == {"relay/3"}, run.report()
    assert "timed out waiting for the subject's start-up lines" in run.point("relay/3").text(), \
        run.report()
    left = [pid for pid in os.listdir("/proc") if pid.isdigit() and
            marker in open_cmdline(pid)]
    assert left == [], f"left running: {left}\n" + run.report()


def open_cmdline(pid):
    """The command line of process PID as one text, "" if it has gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def test_every_scenario_is_listed():
    run = run_check("--list")
    assert run.status == 0, run.report()
    ids = [line.split("\t")[0] for line in run.stdout.splitlines()]
    assert ids == SCENARIOS, run.report()


def test_each_run_is_blamed_for_its_own_daemon_alone():
    # Every run's tool leaves a sleeper in a session of its own; at four
    # jobs, each run must find its own one, never another run's (still
    # running) nor one another run has already taken.
    with tempfile.TemporaryDirectory() as work:
        verdicts = os.path.join(work, "v.json")
        run = run_check("--jobs", "4", "--repeat", "4", "--scenario", "main/0",
                        "--scenario", "relay/3", "--scenario", "nested/3", "--json", verdicts,
                        "--", os.path.join(TOOLS, "leaves_daemon.sh"))
        with open(verdicts) as file:
            report = json.load(file)
    assert run.status == 1, run.report()
    blamed = []
    for scenario in report["scenarios"]:
        for observed in scenario["observations"]:
            left = [f["seen"] for f in observed["failures"]
                    if f["what"] == "processes left running"]
            # The sleeper, or under load the shell's child that has yet to
            # become it, still in the tool's group.
            pids = [int(pid) for text in left for pid in re.findall(r"(\d+) \([^)]*\)", text)]
            assert len(pids) == 1, (scenario["id"], observed["run"], left)
            blamed += pids
    assert len(blamed) == 12 and len(set(blamed)) == 12, blamed
    assert [pid for pid in blamed if process_alive(pid)] == [], blamed
