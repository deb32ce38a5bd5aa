# SPDX-License-Identifier: MIT
"""What the kit's tests share: where the binaries are, running quarn-check as
a process, and reading its TAP output with a real TAP consumer."""
import os
import shutil
import signal
import subprocess
import sys
import time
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
    "argv0/3", "memfd/3", "script/3",
    "zombie/3", "busy/4", "exit/3", "race/3", "reuse/3",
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
    skip: bool = False  # a "# SKIP" point, DIRECTIVE its reason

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
            points.append(point(line.number, line.ok, scenario.strip(), directive,
                                line.yaml_block or {},
                                bool(line.directive and line.directive.skip)))
        elif line.category == "plan":
            plan = f"{line.expected_tests}"
            if line.directive and line.directive.skip:
                skip = line.directive.text
        elif line.category == "version":
            version = line.version
    return points, plan, skip, version


def run_process(command, deadline=RUN_DEADLINE, env=None, merged=False):
    """Runs COMMAND in a session of its own, its standard input /dev/null, to
    its end, and returns its subprocess.CompletedProcess (text, standard
    error into standard output where MERGED). One that outlives DEADLINE is
    killed with its whole process group, and what it started in the group
    with it, waited for, and fails the test with what it wrote."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, env=env,
                             start_new_session=True)
    try:
        out, err = child.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        # The group's end closes its pipes; a process that left the group
        # may hold them still, and is not waited for past this guard.
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            out, err = "", "(its output is held open by a process that left its group)"
        raise AssertionError(f"still running after {deadline} s, killed with its "
                             f"process group: {' '.join(command)}\n--- stdout ---\n{out}\n"
                             f"--- stderr ---\n{err}")
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def run_check(*args, env=None, deadline=RUN_DEADLINE, runner=()):
    """Runs quarn-check ARGS (under the command RUNNER, if given) to its end
    and returns what it gave; a run that outlives DEADLINE is killed with
    its process group and fails the test."""
    done = run_process([*runner, CHECK, *args], deadline=deadline, env=env)
    run = result(done.args, done.returncode, done.stdout, done.stderr)
    run.points, run.plan, run.plan_skip, run.version = parse_tap(done.stdout)
    return run


def interrupted_check(args, stop, work, env=None):
    """Runs quarn-check ARGS on main/0, then relay/3 under a tool that waits
    for ever in the second run (tests/kit/tools/hangs_second.sh); once that
    tool has written its pid, sends STOP to quarn-check and waits for its
    end. Returns what it gave and the hanging tool's pid."""
    marker = os.path.join(work, "hanging")
    command = [CHECK, *args, "--jobs", "1", "--scenario", "main/0", "--scenario", "relay/3",
               "--", os.path.join(HERE, "tools", "hangs_second.sh"), marker, "--"]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True, start_new_session=True,
                             env=env)
    try:
        # Waits for the hanging tool's pid, or for the kit to end first.
        for _ in range(RUN_DEADLINE * 10):
            if os.path.exists(marker) or child.poll() is not None:
                break
            time.sleep(0.1)
        assert os.path.exists(marker), "the second run never started"
        with open(marker) as file:
            hanging = int(file.read())
        child.send_signal(stop)
        out, err = child.communicate(timeout=RUN_DEADLINE)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    run = result(command, child.returncode, out, err)
    run.points, run.plan, run.plan_skip, run.version = parse_tap(out)
    return run, hanging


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


@dataclass
class reports:
    """What quarn-check wrote into its --json, --junit and --markdown files;
    None for a file it did not write."""
    json: dict = None
    junit: dict = None     # scenario -> (verdict read from its result, message)
    junit_suite: dict = None  # the suite's tests, failures and skipped
    markdown: list = None  # the line above the table, then a dict per row
    files: dict = field(default_factory=dict)


def report_paths(work):
    """The --json, --junit and --markdown files of a run, in WORK."""
    return {"json": os.path.join(work, "v.json"), "junit": os.path.join(work, "v.xml"),
            "markdown": os.path.join(work, "v.md")}


def report_args(work):
    paths = report_paths(work)
    return ["--json", paths["json"], "--junit", paths["junit"], "--markdown", paths["markdown"]]


def junit_cases(path):
    """scenario -> (verdict, message) of each testcase of the JUnit file, the
    verdict read as a JUnit consumer sees it: pass, fail, known or skip (a
    skipped one), fixed (passed, saying so) or fixed-strict (a failure of
    type fixed); and the suite's counts."""
    import junitparser
    xml = junitparser.JUnitXml.fromfile(path)
    suites = [xml] if isinstance(xml, junitparser.TestSuite) else list(xml)
    cases, counts = {}, {"tests": 0, "failures": 0, "skipped": 0}
    for suite in suites:
        for name in counts:
            counts[name] += getattr(suite, name) or 0
        for case in suite:
            said, message = "pass", ""
            for r in case.result:
                message = r.message or ""
                if isinstance(r, junitparser.Skipped):
                    said = "known" if message.startswith("known: ") else "skip"
                elif isinstance(r, junitparser.Failure):
                    said = "fixed-strict" if r.type == "fixed" else "fail"
            if said == "pass" and (case.system_out or "").startswith("fixed: "):
                said, message = "fixed", case.system_out
            cases[case.name] = (said, message)
    return cases, counts


def markdown_table(path):
    """The Markdown file as GitHub renders it (cmark-gfm, GitHub's own
    renderer, with its table extension and raw HTML kept, as GitHub keeps
    <br>): the text of the paragraph above
    the table, then each row as a dict from the header's names to the
    cells' text."""
    from html.parser import HTMLParser
    html = subprocess.run(["cmark-gfm", "--unsafe", "-e", "table", path], check=True,
                          capture_output=True, text=True).stdout

    class cells(HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.paragraph, self.rows, self.cell, self.where = "", [], None, None

        def handle_starttag(self, tag, attrs):
            if tag == "p" and not self.rows:
                self.where = "p"
            elif tag == "tr":
                self.rows.append([])
            elif tag in ("td", "th"):
                self.cell = ""
            elif tag == "br" and self.cell is not None:
                self.cell += "\n"

        def handle_endtag(self, tag):
            if tag in ("td", "th"):
                self.rows[-1].append(self.cell)
                self.cell = None
            elif tag == "p":
                self.where = None

        def handle_data(self, data):
            if self.cell is not None:
                self.cell += data
            elif self.where == "p":
                self.paragraph += data

    parser = cells()
    parser.feed(html)
    if not parser.rows:
        return [parser.paragraph]
    header = parser.rows[0]
    return [parser.paragraph] + [dict(zip(header, row)) for row in parser.rows[1:]]


def read_reports(work):
    """The reports quarn-check left in WORK (see report_paths)."""
    import json
    paths, found = report_paths(work), reports()
    for kind, path in paths.items():
        if not os.path.exists(path):
            continue
        with open(path) as file:
            found.files[kind] = file.read()
        if kind == "json":
            found.json = json.loads(found.files[kind])
        elif kind == "junit":
            found.junit, found.junit_suite = junit_cases(path)
        else:
            found.markdown = markdown_table(path)
    return found


# The JSON Schemas the kit ships, in the source tree.
SCHEMAS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "kit", "schemas")
SCHEMA_FILES = {"report": "quarn-check-report.schema.json",
                "events": "quarn-check-events.schema.json"}


def schema_errors(kind, document):
    """What makes DOCUMENT break the kit's JSON Schema KIND (report: a
    --json file, events: one line of an events file), one message each, as
    Debian's python3-jsonschema finds them; the report schema's events are
    the events schema's, found by its $id."""
    import json
    import jsonschema
    schemas = {}
    for name, file in SCHEMA_FILES.items():
        with open(os.path.join(SCHEMAS, file)) as f:
            schemas[name] = json.load(f)
    store = {s["$id"]: s for s in schemas.values()}
    resolver = jsonschema.RefResolver.from_schema(schemas[kind], store=store)
    validator = jsonschema.Draft7Validator(schemas[kind], resolver=resolver)
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in validator.iter_errors(document)]
