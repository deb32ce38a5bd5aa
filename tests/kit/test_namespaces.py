# SPDX-License-Identifier: MIT
"""A subject in a pid namespace of its own writes that namespace's ids in
its lines (1.1 under unshare), which on the host name other processes: the
kit maps them to host ids to drive and judge it. Under unshare and
bubblewrap every scenario gets the verdict it deserves, and a timeout's
evidence names the subject's own threads, not the host's process 1."""
import json
import os
import re
import tempfile

import pytest

from kit_support import SCENARIOS, require, run_check, run_process, say

UNSHARE = ["unshare", "-f", "-p", "--mount-proc"]
BWRAP = ["bwrap", "--unshare-pid", "--dev-bind", "/", "/", "--proc", "/proc"]

# What each prefix changes, scenario: what the kit says of it.
CHANGES = {
    # The subject is its namespace's init, to which the kernel delivers no
    # signal it has no handler for unless it comes from an ancestor
    # namespace: its abort's SIGABRT is dropped and the C library's last
    # resort, a faulting instruction, ends it by SIGSEGV; the alarm's
    # SIGALRM is dropped, and the probe gives up waiting for it (44).
    "unshare": (UNSHARE, {
        "failed/3": r"status: expected signal 6 \(SIGABRT\).*seen signal 11 \(SIGSEGV\)",
        "alarm/3": r"status: expected signal 14 \(SIGALRM\).*seen exit 44",
    }),
    # bubblewrap is the init itself and the subject its second process, so
    # signals work; bubblewrap exits 128 + N where the subject died of N.
    "bwrap": (BWRAP, {
        "failed/3": r"status: expected signal 6 \(SIGABRT\).*seen exit 134",
        "alarm/3": r"status: expected signal 14 \(SIGALRM\).*seen exit 142",
    }),
}


def require_namespace(prefix):
    """Skips the test where PREFIX cannot make a pid namespace here, with
    what it said."""
    require(prefix[0])
    tried = run_process([*prefix, "true"], deadline=60, merged=True)
    if tried.returncode != 0:
        pytest.skip(f"{prefix[0]} cannot make a pid namespace here: {tried.stdout.strip()}")


def observations(report):
    """Scenario id -> its first run's observation in the JSON report."""
    with open(report) as file:
        return {entry["id"]: entry["observations"][0]
                for entry in json.load(file)["scenarios"]}


@pytest.mark.parametrize("name", sorted(CHANGES))
def test_every_scenario_gets_its_verdict_in_a_pid_namespace(name):
    prefix, changes = CHANGES[name]
    require_namespace(prefix)
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "verdicts.json")
        run = run_check("--jobs", "4", "--json", report, "--", *prefix)
        seen = observations(report)
    say(f"{name}: " + ", ".join(f"{p.scenario} {'ok' if p.ok else 'FAILED'}"
                                for p in run.points))
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(changes), run.report()
    for scenario, said in changes.items():
        assert any(re.search(said, text)
                   for text in run.point(scenario).differed()), run.report()
    assert run.status == 1, run.report()
    # Judged by host ids: the subject's lines give its id in the namespace,
    # the kit's record the host's, of a process it started.
    for scenario, observed in seen.items():
        first = next(line for line in observed["lines"] if ": nr_threads = " in line)
        own = int(first.split(".")[0])
        assert own <= 2 and observed["subject_own_pid"] == own, (scenario, observed)
        assert observed["subject_pid"] not in (0, own), (scenario, observed)
        assert all(g["ready_by_line"] for g in observed["generations"]), (scenario, observed)


def test_timeout_evidence_names_the_subjects_threads():
    require_namespace(UNSHARE)
    # The probe waits for an alarm its namespace's init never gets (above):
    # the run times out waiting for its end, with the probe still running.
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "verdicts.json")
        run = run_check("--timeout", "8", "--scenario", "alarm/3", "--json", report,
                        "--", *UNSHARE)
        observed = observations(report)["alarm/3"]
    said = "\n".join(run.point("alarm/3").differed())
    assert said.startswith("timeout:"), run.report()
    subject = observed["subject_pid"]
    assert subject not in (0, 1), run.report()
    # Each thread the evidence names is the subject's, by its host id and
    # its id in the namespace; none is the host's own process 1.
    threads = [(t["tid"], t["own_tid"]) for t in observed["threads"]]
    assert threads and threads[0] == (subject, 1), run.report()
    assert f"threads: {subject} (1 in its pid namespace) " in said, run.report()
    assert not re.search(r"threads: 1 ", said), run.report()


def test_reuse_is_judged_right_by_a_kit_that_is_a_containers_first_process():
    # A kit that is its pid namespace's first process (a container's) has
    # small thread ids; in reuse/3's own namespace one of them is the
    # subject's, which a readiness signal sent to the kit's id would end.
    # A shell that forks the subject makes it the namespace's second
    # process, which such a signal can end.
    require_namespace(UNSHARE)
    run = run_check("--scenario", "reuse/3", "--repeat", "8", "--jobs", "4", "--",
                    "/bin/sh", "-c", '"$@"; exit $?', "sh", runner=UNSHARE)
    if run.status == 77:
        pytest.skip("reuse/3's pid namespace cannot be made here: " + run.stderr.strip())
    assert run.failing() == set() and run.status == 0, run.report()
