# SPDX-License-Identifier: MIT
"""The kit looks only at what its runs made: the processes of the machine
are none of its business, so a run costs the same on a host with thousands
of them, and never touches another run's, nor reads the report another run
left."""
import os
import re
import signal
import subprocess
import tempfile

from kit_support import CHECK, TRACER, require, run_check, run_process, say

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")

# Processes of the test's own that no run made.
BYSTANDERS = 200


def test_processes_of_the_machine_are_never_read():
    require("strace")
    bystanders = [subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL)
                  for _ in range(BYSTANDERS)]
    try:
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "opens")
            traced = run_process(
                ["strace", "-f", "-qq", "-e", "trace=openat", "-o", log, CHECK,
                 "--repeat", "5", "--scenario", "main/0", "--scenario", "relay/3"])
            assert traced.returncode == 0, traced.stdout + traced.stderr
            with open(log) as file:
                opened = file.read()
    finally:
        for process in bystanders:
            process.send_signal(signal.SIGKILL)
        for process in bystanders:
            process.wait()
    pids = {str(process.pid) for process in bystanders}
    read = set(re.findall(r'openat\([^,]*, "/proc/(\d+)/', opened))
    say(f"{len(read)} processes' /proc read in 10 runs; {len(read & pids)} of them bystanders")
    assert read & pids == set(), sorted(read & pids)[:10]


def test_a_run_never_reads_the_report_an_earlier_run_left():
    # The tool reports in its first run alone. The runs of a job share one
    # folder: the second run's report is missing, not the first one's read
    # again (whose events, another process's, would fail it otherwise).
    with tempfile.TemporaryDirectory() as work:
        counter = os.path.join(work, "runs")
        run = run_check("--adapter", "events", "--scenario", "relay/3",
                        "--repeat", "2", "--jobs", "1", "--",
                        os.path.join(TOOLS, "reports_once.sh"), counter, "{events}",
                        "--", env=dict(os.environ, QUARN_TEST_TRACER=TRACER))
        with open(counter) as file:
            assert file.read().strip() == "2", run.report()
    said = run.point("relay/3").yaml
    assert [failure.get("run") for failure in said.get("failures", [])] == ["2 of 2"], \
        run.report()
    assert any(line.startswith("events: expected a readable report, seen ")
               and "missing or unreadable" in line
               for line in run.point("relay/3").differed()), run.report()
