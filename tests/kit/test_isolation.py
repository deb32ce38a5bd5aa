# SPDX-License-Identifier: MIT
"""The kit looks only at what its runs made: the processes of the machine
are none of its business, so a run costs the same on a host with thousands
of them, and never touches another run's."""
import os
import re
import signal
import subprocess
import tempfile

from kit_support import CHECK, RUN_DEADLINE, require, say

# Processes of the test's own that no run made.
BYSTANDERS = 200


def test_processes_of_the_machine_are_never_read():
    require("strace")
    bystanders = [subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL)
                  for _ in range(BYSTANDERS)]
    try:
        with tempfile.TemporaryDirectory() as work:
            log = os.path.join(work, "opens")
            traced = subprocess.run(
                ["strace", "-f", "-qq", "-e", "trace=openat", "-o", log, CHECK,
                 "--repeat", "5", "--scenario", "main/0", "--scenario", "relay/3"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                text=True, timeout=RUN_DEADLINE)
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
