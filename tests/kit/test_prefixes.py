# SPDX-License-Identifier: MIT
"""Prefixes that change what the subject starts with or how its output comes
back, and the verdicts they deserve: a terminal between the tool and the
subject changes nothing the kit judges but standard error and the status it
relays; signals the prefix ignores are the prefix's fault in every scenario
the probe reports on; output sent elsewhere is said at once."""
import os
import re

import pytest

from kit_support import SCENARIOS, run_check, require

PREFIXES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prefixes")

# What script(1) itself changes: it puts standard error on the terminal too,
# so the failed exec's report is not on standard error, and it exits 128 + N
# where what it ran died of signal N.
SCRIPT_CHANGES = {
    "failed/3": r"the failed exec's report: expected .*on standard error, seen nothing",
    "alarm/3": r"status: expected signal 14 \(SIGALRM\).*seen exit 142",
}


@pytest.mark.parametrize("options", [[], ["--no-onlcr"]], ids=["onlcr", "no-onlcr"])
def test_terminal_relay_is_judged_as_if_there_were_none(options):
    require("script")
    run = run_check("--jobs", "4", "--", os.path.join(PREFIXES, "terminal-relay"), *options)
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(SCRIPT_CHANGES), run.report()
    for scenario, said in SCRIPT_CHANGES.items():
        assert any(re.search(said, text)
                   for text in run.point(scenario).differed()), run.report()
    assert run.status == 1, run.report()


def test_signals_ignored_by_the_prefix_fail_every_probe():
    run = run_check("--jobs", "4", "--", os.path.join(PREFIXES, "ignore-signals"))
    # The failed exec and exit/3's exit_group reach no probe.
    probed = set(SCENARIOS) - {"failed/3", "exit/3"}
    assert run.failing() == probed, run.report()
    for scenario in probed:
        assert any("ignored signals" in text and "seen 1,3,13,15" in text
                   for text in run.point(scenario).differed()), run.report()


def test_output_sent_elsewhere_is_said_at_once():
    # The subject is ready but its lines go elsewhere: every run says so as
    # soon as the readiness comes, long before its deadline, and none is
    # taken for a tool that cannot run here.
    run = run_check("--jobs", "4", "--timeout", "600", "--",
                    os.path.join(PREFIXES, "redirect-output"), deadline=300)
    assert run.status == 1, run.report()
    assert run.failing() == set(SCENARIOS), run.report()
    for scenario in SCENARIOS:
        said = run.point(scenario).differed()
        assert any(text.startswith("output:") and "closed or redirected" in text
                   for text in said), run.report()
        assert not any(text.startswith("timeout") for text in said), run.report()
