# SPDX-License-Identifier: MIT
"""What the kit's tests share: where the binaries are, running quarn-check as
a process, and reading its TAP output with a real TAP consumer."""
import os
import shutil
import signal
import subprocess
import sys
from dataclasses import dataclass, field

import pytest
from tap.parser import Parser

CHECK = os.environ.get("QUARN_CHECK", "quarn-check")
TRACER = os.environ.get("QUARN_TEST_TRACER", "quarn-test-tracer")
HERE = os.path.dirname(os.path.abspath(__file__))
# The converters the kit ships, in the source tree.
CONVERTERS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "kit", "converters")

# The scenario ids the manual promises, in its order.
SCENARIOS = [
    "main/0", "main/3", "worker/3", "relay/3", "relay/100", "relay/1000",
    "nested/3", "failed/3", "chain/50", "alarm/3", "inherited/3",
]

# The last guard on one quarn-check run: far beyond what a run takes on two
# busy cores (each scenario has its own, shorter, deadline inside the kit).
RUN_DEADLINE = 900


@dataclass
class point:
    """One TAP test point: a scenario's verdict and what the kit said of it."""
    number: int
    ok: bool
    scenario: str
    directive: str
    yaml: dict

    def text(self):
        """What differed, as one text (the whole YAML block if it does not
        say), for looking for what the kit named."""
        return "\n".join(self.differed()) or (repr(self.yaml) if self.yaml else "")

    def differed(self):
        """What differed in each failed run, one "what: expected E, seen S"
        each, as the YAML block's failures list them."""
        said = []
        for failure in self.yaml.get("failures", []) if self.yaml else []:
            for item in failure.get("differed", []):
                said.append(f"{item.get('what')}: expected {item.get('expected')}, "
                            f"seen {item.get('seen')}")
        return said


@dataclass
class result:
    """What one quarn-check run gave: its status, its outputs and its TAP."""
    command: list
    status: int
    stdout: str
    stderr: str
    points: list = field(default_factory=list)
    plan: str = ""
    plan_skip: str = ""  # the reason of a "1..0 # SKIP" plan
    version: int = 0

    def failing(self):
        return {p.scenario for p in self.points if not p.ok}

    def passing(self):
        return {p.scenario for p in self.points if p.ok}

    def point(self, scenario):
        for p in self.points:
            if p.scenario == scenario:
                return p
        raise AssertionError(f"no test point for {scenario}\n{self.report()}")

    def report(self):
        """Everything the run showed, for the message of a failed test."""
        return (f"command: {' '.join(self.command)}\nstatus: {self.status}\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


def parse_tap(text):
    """The test points, plan, plan's skip reason and version of TAP TEXT, as
    tap.parser reads them."""
    points, plan, skip, version = [], "", "", 0
    for line in Parser().parse_text(text):
        if line.category == "test":
            scenario = line.description
            if scenario.startswith("- "):
                scenario = scenario[2:]
            directive = line.directive.text if line.directive else ""
            points.append(point(line.number, line.ok, scenario.strip(),
                                directive, line.yaml_block or {}))
        elif line.category == "plan":
            plan = f"{line.expected_tests}"
            if line.directive and line.directive.skip:
                skip = line.directive.text
        elif line.category == "version":
            version = line.version
    return points, plan, skip, version


def run_check(*args, env=None, deadline=RUN_DEADLINE):
    """Runs quarn-check ARGS to its end and returns what it gave; a run that
    outlives DEADLINE is killed with its process group and fails the test."""
    command = [CHECK, *args]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, env=env,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        raise AssertionError(f"quarn-check still ran after {deadline} s: "
                             f"{' '.join(command)}\n--- stdout ---\n{out}\n"
                             f"--- stderr ---\n{err}")
    run = result(command, child.returncode, out, err)
    run.points, run.plan, run.plan_skip, run.version = parse_tap(out)
    return run


def process_alive(pid):
    """True if PID is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            state = file.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def require(tool):
    """Skips the test where TOOL is not installed."""
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed here")


def tracer_args(mistake=None):
    """The prefix that runs a scenario under the test tracer."""
    args = [TRACER, "--events", "{events}"]
    if mistake:
        args += ["--mistake", mistake]
    return args + ["--"]


def say(text):
    """Prints TEXT where ctest's log keeps it, whatever the test's verdict."""
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
