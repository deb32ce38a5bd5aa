# SPDX-License-Identifier: MIT
"""The kit on the real tools this machine has. Bare and strace -f with its
adapter pass every scenario; gdb, valgrind, ltrace -e execve and qemu-x86_64
run every scenario and their verdicts are printed as the kit gave them, right
or wrong: only that the kit gave one for each scenario, and said what differed
where it failed, is asserted. gdb and ltrace exit with their own status."""
import os
import shutil

import pytest

from kit_support import SCENARIOS, run_check, say

GDB = ["gdb", "-q", "-nx", "-batch", "-ex", "set follow-exec-mode same",
       "-ex", "handle SIGINT nostop noprint pass",
       "-ex", "handle SIGUSR1 nostop noprint pass",
       "-ex", "run", "-ex", "info inferiors", "--args"]

# name: (quarn-check's options, the tool's command prefix).
RECORDED = {
    "gdb": (["--tool-status", "own"], GDB),
    "valgrind": ([], ["valgrind", "--max-threads=1100", "--log-file={log}"]),
    "ltrace": (["--tool-status", "own"], ["ltrace", "-f", "-e", "execve", "-o", "{log}"]),
    "qemu": ([], ["qemu-x86_64"]),
}


# Where each tool's TAP and JSON report are kept, for CI to show.
RECORD = os.environ.get("QUARN_KIT_RECORD", "")


def record_args(name):
    """--json into the record folder for tool NAME, if there is one."""
    if not RECORD:
        return []
    os.makedirs(RECORD, exist_ok=True)
    return ["--json", os.path.join(RECORD, f"{name}.json")]


def verdicts(name, run):
    """Prints each scenario's verdict under NAME, as the kit gave it, and
    keeps its TAP beside its JSON report."""
    if RECORD:
        with open(os.path.join(RECORD, f"{name.split()[0]}.tap"), "w") as file:
            file.write(run.stdout)
    lines = [f"{name}: quarn-check exit status {run.status}"]
    for p in run.points:
        lines.append(f"  {'ok    ' if p.ok else 'not ok'} {p.scenario}")
        lines += [f"      {text[:300]}" for text in p.differed()]
    say("\n".join(lines))


def require(tool):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed here")


def test_bare_passes_every_scenario():
    run = run_check("--jobs", "4", *record_args("bare"))
    verdicts("bare", run)
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(), run.report()
    assert run.status == 0, run.report()


def test_strace_with_its_adapter_passes_every_scenario():
    require("strace")
    run = run_check("--adapter", "strace", "--jobs", "4", *record_args("strace"), "--",
                    "strace", "-f", "-o", "{log}")
    verdicts("strace -f", run)
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    assert run.failing() == set(), run.report()
    assert run.status == 0, run.report()


@pytest.mark.parametrize("name", sorted(RECORDED))
def test_tool_gets_a_verdict_per_scenario(name):
    options, prefix = RECORDED[name]
    require(prefix[0])
    run = run_check(*options, "--jobs", "4", *record_args(prefix[0]), "--", *prefix)
    verdicts(" ".join(prefix), run)
    assert run.status in (0, 1), run.report()
    assert [p.scenario for p in run.points] == SCENARIOS, run.report()
    # A failing verdict says what differed.
    for p in run.points:
        assert p.ok or p.differed(), f"{p.scenario} failed without saying why\n" + run.report()
