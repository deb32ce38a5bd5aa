# SPDX-License-Identifier: MIT
"""Reports that show part of the story: an events file whose first line
declares what it can show gets the checks it can have made and the others
named as not checked, in every report; one that claims what it then gets
wrong fails, and so does one out of order that does not say so, or whose
declaration is misplaced or unknown."""
import json
import os
import re
import sys
import tempfile
from xml.etree import ElementTree

import pytest

from kit_support import HERE, TRACER, run_check, say, schema_errors

TOOLS = os.path.join(HERE, "tools")
EVERY_CHECK = ["start", "execs", "exec_path", "former_tid", "exec_failed", "clone", "thread_exit",
               "process_exit", "exit_status", "order"]


def partial_run(mode, work, scenario="relay/3"):
    """SCENARIO under the test tracer, its events file rewritten by MODE (see
    tools/events_tool.py), with a JSON and a JUnit report in WORK."""
    env = dict(os.environ, QUARN_TEST_TRACER=TRACER)
    return run_check("--adapter", "events", "--scenario", scenario,
                     "--json", os.path.join(work, "v.json"),
                     "--junit", os.path.join(work, "v.xml"), "--",
                     sys.executable, os.path.join(TOOLS, "events_tool.py"),
                     mode, "{events}", "--", env=env)


# mode: the checks not made (the report passes), in the order made.
NOT_CHECKED = {
    "partial": ["former_tid", "clone"],
    "unordered-said": ["order"],
}


@pytest.mark.parametrize("mode", sorted(NOT_CHECKED))
def test_checks_a_report_cannot_make_are_not_checked_in_every_report(mode):
    skipped = NOT_CHECKED[mode]
    made = [c for c in EVERY_CHECK if c not in skipped]
    with tempfile.TemporaryDirectory() as work:
        run = partial_run(mode, work)
        say(run.stdout + run.stderr)
        assert run.status == 0 and run.passing() == {"relay/3"}, run.report()
        # The summary line, the TAP block, the JSON and the JUnit all tell
        # which checks were made and which were not.
        summary = (f"quarn-check: relay/3: ok (events: {len(made)} checks made, "
                   f"{len(skipped)} not checked: {', '.join(skipped)}), 1 run in ")
        assert summary in run.stderr, run.report()
        block = run.point("relay/3").yaml
        assert block["checks_made"] == made, run.report()
        assert [n["check"] for n in block["not_checked"]] == skipped, run.report()
        assert all(n["why"] for n in block["not_checked"]), run.report()
        with open(os.path.join(work, "v.json")) as file:
            document = json.load(file)
        assert schema_errors("report", document) == [], schema_errors("report", document)
        scenario = document["scenarios"][0]
        assert scenario["checks_made"] == made, scenario
        assert [n["check"] for n in scenario["not_checked"]] == skipped, scenario
        case = ElementTree.parse(os.path.join(work, "v.xml")).find(".//testcase")
        properties = {p.get("name"): p.get("value")
                      for p in case.findall("properties/property")}
        assert properties["checks_made"] == ",".join(made), properties
        assert properties["not_checked"] == ",".join(skipped), properties
        for check in skipped:
            assert properties[f"not_checked.{check}"], properties


def test_a_full_report_makes_every_check():
    with tempfile.TemporaryDirectory() as work:
        run = partial_run("extra-field", work)
    assert run.status == 0, run.report()
    assert run.point("relay/3").yaml["checks_made"] == EVERY_CHECK, run.report()
    assert run.point("relay/3").yaml["not_checked"] == [], run.report()
    assert f"quarn-check: relay/3: ok (events: {len(EVERY_CHECK)} checks made), 1 run in " \
        in run.stderr, \
        run.report()


# mode: what the failure must name.
FAILS = {
    "unordered-unsaid": r"event times: expected in order",
    "broken-former": r"the exec of image 1: expected former_tid \d+ \(the thread of the \"exec\"",
    "capabilities-late": r"\bevents:2: capabilities: only the first line may declare them",
    "capabilities-unknown": r"\bevents:1: capabilities: unknown capability \"forks\"",
}


@pytest.mark.parametrize("mode", sorted(FAILS))
def test_a_report_that_claims_what_it_gets_wrong_fails(mode):
    with tempfile.TemporaryDirectory() as work:
        run = partial_run(mode, work)
    say(run.stdout)
    assert run.status == 1 and run.failing() == {"relay/3"}, run.report()
    assert re.search(FAILS[mode], run.point("relay/3").text()), run.report()
