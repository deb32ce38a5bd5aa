# SPDX-License-Identifier: MIT
"""The kit's reports as their consumers read them: TAP through Python's tap
parser, JUnit XML through junitparser, the JSON file, the summary lines on
standard error, a flaky scenario under --repeat, and runs interrupted by a
signal."""
import json
import os
import re
import shlex
import signal
import tempfile

import junitparser
import pytest

from kit_support import (HERE, TRACER, interrupted_check, process_alive, run_check, say,
                         tracer_args)

TOOLS = os.path.join(HERE, "tools")
# One scenario that passes and one that fails, under the tracer that reports
# a worker's exec on the old tid (main/0's exec is the main thread's).
MIXED = ["main/0", "relay/3"]


def mixed_run(work):
    junit = os.path.join(work, "report.xml")
    verdicts = os.path.join(work, "report.json")
    args = ["--adapter", "events", "--junit", junit, "--json", verdicts]
    for scenario in MIXED:
        args += ["--scenario", scenario]
    run = run_check(*args, "--", *tracer_args("exec-on-old-tid"))
    say(run.stdout + run.stderr)
    return run, junit, verdicts


def test_tap_junit_and_json_agree_on_the_verdicts():
    with tempfile.TemporaryDirectory() as work:
        run, junit, verdicts = mixed_run(work)
        assert run.status == 1, run.report()

        # TAP version 13, a plan for both, numbered in order, the failure's
        # YAML block read as YAML.
        assert run.version == 13, run.report()
        assert run.plan == "2", run.report()
        assert [p.number for p in run.points] == [1, 2], run.report()
        assert [p.scenario for p in run.points] == MIXED, run.report()
        assert run.passing() == {"main/0"} and run.failing() == {"relay/3"}, run.report()
        assert isinstance(run.point("relay/3").yaml, dict), run.report()
        assert run.point("relay/3").yaml, run.report()

        # One summary line per scenario on standard error.
        for scenario in MIXED:
            lines = [l for l in run.stderr.splitlines() if scenario in l]
            assert len(lines) == 1, run.report()

        # JUnit: a test case per scenario, the failing one with a failure
        # whose message says what differed.
        xml = junitparser.JUnitXml.fromfile(junit)
        suites = [xml] if isinstance(xml, junitparser.TestSuite) else list(xml)
        cases = {case.name: case for suite in suites for case in suite}
        assert set(cases) == set(MIXED), open(junit).read()
        assert cases["main/0"].is_passed, open(junit).read()
        failures = [r for r in cases["relay/3"].result
                    if isinstance(r, (junitparser.Failure, junitparser.Error))]
        assert failures and failures[0].message, open(junit).read()
        assert sum(suite.failures + suite.errors for suite in suites) == 1
        assert sum(suite.tests for suite in suites) == 2

        # JSON: the same verdicts, and every run's observations.
        with open(verdicts) as file:
            report = json.load(file)
        say(json.dumps(report, indent=1)[:4000])
        found = json_verdicts(report)
        assert found == {"main/0": True, "relay/3": False}, report


def test_reproduce_line_runs_the_failure_again():
    # The failing point's "reproduce" line, pasted as it is (but for where
    # quarn-check is), runs that scenario alone and fails it the same way;
    # JUnit and JSON give the same line.
    with tempfile.TemporaryDirectory() as work:
        run, junit, verdicts = mixed_run(work)
        line = run.point("relay/3").yaml["reproduce"]
        assert "reproduce" not in run.point("main/0").yaml, run.report()
        with open(junit) as file:
            assert f"reproduce: {line}" in file.read().replace("&apos;", "'")
        with open(verdicts) as file:
            assert {e["id"]: e["reproduce"] for e in json.load(file)["scenarios"]}["relay/3"] == line
    words = shlex.split(line)
    assert words[0] == "quarn-check" and words[1:3] == ["--adapter", "events"], line
    again = run_check(*words[1:])
    assert [p.scenario for p in again.points] == ["relay/3"], again.report()
    assert again.failing() == {"relay/3"} and again.status == 1, again.report()
    # The same check fails (the ids differ from run to run).
    def what(point):
        return [item["what"] for failure in point.yaml["failures"] for item in failure["differed"]]
    assert what(again.point("relay/3")) == what(run.point("relay/3")), again.report()


def json_verdicts(report):
    """scenario id -> passed, from the kit's --json report."""
    scenarios = report["scenarios"] if isinstance(report, dict) else report
    result = {}
    for entry in scenarios:
        passed = entry.get("passed")
        if passed is None:
            passed = entry.get("verdict") in ("pass", "passed", "ok")
        result[entry.get("id", entry.get("scenario"))] = passed
    return result


def test_flaky_scenario_is_failing_with_its_count():
    with tempfile.TemporaryDirectory() as work:
        counter = os.path.join(work, "runs")
        env = dict(os.environ, QUARN_TEST_TRACER=TRACER)
        run = run_check("--adapter", "events", "--scenario", "relay/3",
                        "--repeat", "4", "--jobs", "1", "--",
                        os.path.join(TOOLS, "flaky_tool.sh"), counter, "{events}",
                        "--", env=env)
        say(run.stdout)
        with open(counter) as file:
            assert file.read().strip() == "4"
    assert run.status == 1, run.report()
    assert run.failing() == {"relay/3"}, run.report()
    said = run.point("relay/3").yaml
    assert said.get("flaky") is True, run.report()
    assert (said.get("failed_runs"), said.get("runs")) == (2, 4), run.report()
    # Each failed run by its number, saying what differed in it.
    runs = [failure.get("run") for failure in said.get("failures", [])]
    assert runs == ["2 of 4", "4 of 4"], run.report()
    assert len(run.point("relay/3").differed()) == 2, run.report()
    assert re.search(r"relay/3: .*2 of 4.*flaky", run.stderr), run.report()


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["INT", "TERM", "HUP"])
def test_interrupted_run_reports_what_was_judged(stop):
    # main/0 runs and is judged; relay/3's tool then waits for ever. Once it
    # says it waits, the signal: every report has main/0 alone and says the
    # run was stopped, no run's folder or process is left, and the status
    # is the signal's.
    with tempfile.TemporaryDirectory() as work:
        scratch = os.path.join(work, "tmp")
        os.mkdir(scratch)
        verdicts, junit = os.path.join(work, "v.json"), os.path.join(work, "v.xml")
        run, hanging = interrupted_check(["--json", verdicts, "--junit", junit], stop, work,
                                         env=dict(os.environ, TMPDIR=scratch))
        said, out = run.report(), run.stdout
        assert run.status == 128 + stop, said
        assert [(p.scenario, p.ok) for p in run.points] == [("main/0", True)], said
        assert run.plan == "1", said
        name = signal.Signals(stop).name
        assert f"Bail out! {name}: 1 of 2 scenarios not judged" in out, said
        with open(verdicts) as file:
            report = json.load(file)
        assert report["interrupted"] == name and report["exit_status"] == 128 + stop, report
        assert json_verdicts(report) == {"main/0": True}, report
        xml = junitparser.JUnitXml.fromfile(junit)
        suites = [xml] if isinstance(xml, junitparser.TestSuite) else list(xml)
        assert [case.name for suite in suites for case in suite] == ["main/0"]
        assert os.listdir(scratch) == [], "a run's folder was left behind"
        assert not process_alive(hanging), f"the hanging tool {hanging} still runs\n{said}"
