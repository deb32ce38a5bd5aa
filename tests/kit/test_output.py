# SPDX-License-Identifier: MIT
"""The kit's reports as their consumers read them: TAP through Python's tap
parser, JUnit XML through junitparser, the JSON file, the summary lines on
standard error, and a flaky scenario under --repeat."""
import json
import os
import re
import tempfile

import junitparser

from kit_support import HERE, TRACER, run_check, say, tracer_args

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
