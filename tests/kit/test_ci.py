# SPDX-License-Identifier: MIT
"""quarn-check as one step of a tool's CI: an expect file keeps the known
failures green and turns a new one red, a fixed one is said (and fails under
--strict), and every output (TAP, the summary lines, JSON, JUnit, Markdown
and the exit status) tells the same story at every status, the JSON in the
form its schema describes."""
import os
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from kit_support import (CHECK, interrupted_check, read_reports, report_args,
                         report_paths, require, run_check, say, schema_errors,
                         tracer_args)

# The test tracer that reports a worker's exec on the old tid: relay/3 and
# worker/3 fail, main/0 (the main thread's exec) passes.
OLD_TID = ["--adapter", "events", "--", *tracer_args("exec-on-old-tid")]
CORRECT = ["--adapter", "events", "--", *tracer_args()]
RELAY_REASON = "reports the exec on the old tid | <see> *the* tracker"
# strace attached to the subject by its process id.
STRACE_BY_PID = ["strace", "-f", "-o", "/dev/null", "-p", "{pid}"]


def needs_cmark():
    if shutil.which("cmark-gfm") is None:
        pytest.skip("cmark-gfm (GitHub's Markdown renderer) is not installed here")


def write_expect(work, text):
    path = os.path.join(work, "expect")
    with open(path, "w") as file:
        file.write(text)
    return path


def signal_status(name):
    return 128 + signal.Signals[name].value


def tap_story(run):
    """The status the TAP stream implies and the verdict of each of its
    points, read as a TAP consumer reads them (ok, not ok, TODO), each
    checked against its YAML block's verdict."""
    if not run.stdout:
        return None, {}
    if run.plan_skip:
        return 77, {}
    verdicts = {}
    for p in run.points:
        said = p.yaml.get("verdict")
        if p.skip:
            assert p.ok and said == "skip" and "reason" not in p.yaml, run.report()
        elif p.directive == "TODO fixed":
            assert p.ok and said == "fixed", run.report()
        elif p.directive.startswith("TODO "):
            assert not p.ok and said == "known", run.report()
            assert p.directive == f"TODO {p.yaml['reason']}", run.report()
        elif p.ok:
            assert said == "pass", run.report()
        else:
            assert said == "fail" or (said == "fixed" and p.yaml.get("strict") is True), \
                run.report()
        verdicts[p.scenario] = said
    bail = re.search(r"^Bail out! (SIG[A-Z]+): ", run.stdout, re.M)
    if bail:
        return signal_status(bail[1]), verdicts
    # A consumer counts a not ok without TODO only; a skip is not a pass.
    if any(not p.ok and not p.directive for p in run.points):
        return 1, verdicts
    return (77 if any(p.skip for p in run.points) else 0), verdicts


def stderr_story(run):
    """The verdict of each summary line on standard error."""
    verdicts = {}
    for line in run.stderr.splitlines():
        m = re.match(r"quarn-check: (\S+): (ok|FAILED|known \(|fixed \(|skipped: )", line)
        if m:
            verdicts[m[1]] = {"ok": "pass", "FAILED": "fail", "known (": "known",
                              "fixed (": "fixed", "skipped: ": "skip"}[m[2]]
    return verdicts


def json_story(report):
    """The --json file's status and verdicts, its totals and its failing
    flags checked against them."""
    verdicts = {s["id"]: s["verdict"] for s in report["scenarios"]}
    totals = {kind: list(verdicts.values()).count(kind)
              for kind in ("pass", "fail", "known", "fixed", "skip")}
    assert report["totals"] == totals, report
    for s in report["scenarios"]:
        assert (s["reason"] is None) == (s["verdict"] not in ("known", "fixed")), s
        if s["verdict"] in ("pass", "known", "skip"):
            assert not s["failing"], s
        if s["verdict"] == "fail":
            assert s["failing"], s
    return report["exit_status"], verdicts


def junit_story(found):
    """The JUnit file's status (its exit_status property) and verdicts, its
    failures and skipped counted against them."""
    verdicts = {name: said for name, (said, _) in found.junit.items()}
    red = [v for v in verdicts.values() if v in ("fail", "fixed-strict")]
    assert found.junit_suite["failures"] == len(red), found.files["junit"]
    status = re.search(r'<property name="exit_status" value="(\d+)"', found.files["junit"])
    return int(status[1]), {n: "fixed" if v == "fixed-strict" else v for n, v in verdicts.items()}


def markdown_story(found, report):
    """The Markdown file's status (said above the table) and verdicts; each
    row's runs, first difference and command checked against the JSON's."""
    line, rows = found.markdown[0], found.markdown[1:]
    status = int(re.search(r"exit status (\d+)$", line)[1])
    verdicts = {}
    json_scenarios = {s["id"]: s for s in report["scenarios"]} if report else {}
    for row in rows:
        said = row["verdict"].split(":")[0].split(" ")[0]
        verdicts[row["scenario"]] = said
        entry = json_scenarios.get(row["scenario"])
        if entry is None or said == "skip":
            continue
        if entry["reason"]:
            assert row["verdict"].endswith(": " + entry["reason"]), (row, entry)
        failed = [o for o in entry["observations"] if not o["passed"]]
        if not failed:
            assert row["runs"] == str(entry["runs"]) and row["first difference"] == "", row
            assert row["reproduce"] == "", row
            continue
        assert row["runs"] == f"{entry['failed_runs']} of {entry['runs']} failed", row
        first = failed[0]["failures"][0]
        difference = (f"run {failed[0]['run']}: {first['what']}: expected "
                      f"{first['expected']}, seen {first['seen']}")
        shown = row["first difference"]
        assert shown == difference or difference.startswith(
            re.sub(r" \(and \d+ more\)$", "", shown).rstrip("…")), (row, difference)
        assert row["reproduce"] == entry["reproduce"], (row, entry)
    return status, verdicts


def assert_same_story(run, found, status, verdicts):
    """Every output says STATUS and VERDICTS (scenario -> verdict), or, where
    the kit judged nothing (a usage error, the kit broken), says nothing:
    no TAP point and no report file."""
    said = {"exit status": (run.status, None)}
    tap = tap_story(run)
    if verdicts is None:
        assert run.points == [] and found.files == {}, (found.files, run.report())
        assert run.status == status, run.report()
        return
    # Where TOOL cannot run here the TAP skips everything in its plan, and
    # standard error gives the reason alone.
    said["TAP"] = tap if not run.plan_skip else (tap[0], {s: "skip" for s in verdicts})
    if not run.plan_skip:
        said["standard error"] = (run.status, stderr_story(run))
    assert schema_errors("report", found.json) == [], schema_errors("report", found.json)
    said["JSON"] = json_story(found.json)
    said["JUnit"] = junit_story(found)
    said["Markdown"] = markdown_story(found, found.json)
    expected = (status, verdicts)
    for output, story in said.items():
        if output == "exit status":
            assert story[0] == status, run.report()
            continue
        assert story == expected, (
            f"{output} says {story}, expected {expected}\n{run.report()}\n"
            + "\n".join(f"--- {k} ---\n{v}" for k, v in found.files.items()))


# case: (scenarios, the adapter and tool, expect file, extra options, status, verdicts).
# The expect file's reason holds what a Markdown cell and TAP must carry as
# it is.
CASES = {
    "known-stays-green": (
        ["main/0", "relay/3"], OLD_TID, f"# the old-tid tracer\nrelay/3 {RELAY_REASON}\n", [],
        0, {"main/0": "pass", "relay/3": "known"}),
    "new-failure-turns-red": (
        ["main/0", "relay/3", "worker/3"], OLD_TID, f"relay/* {RELAY_REASON}\n\n", [],
        1, {"main/0": "pass", "relay/3": "known", "worker/3": "fail"}),
    "fixed-is-said": (
        ["main/0", "relay/3"], OLD_TID, "main/* was broken\nrelay/3 old tid\n", [],
        0, {"main/0": "fixed", "relay/3": "known"}),
    "fixed-fails-under-strict": (
        ["main/0", "relay/3"], OLD_TID, "main/* was broken\nrelay/3 old tid\n", ["--strict"],
        1, {"main/0": "fixed", "relay/3": "known"}),
    "correct-tracer-fixes-all": (
        ["main/0", "relay/3"], CORRECT, "relay/3 old tid\n", [],
        0, {"main/0": "pass", "relay/3": "fixed"}),
    "tool-cannot-run": (
        ["main/0", "relay/3"], ["--", "/nonexistent/tool"], "relay/3 old tid\n", [],
        77, {"main/0": "skip", "relay/3": "skip"}),
    # zombie/3's attach by its pid is refused by the kernel: a skip, whatever
    # the expect file says of it, and no fixed one that --strict fails.
    "skip-named-by-expect": (
        ["main/0", "zombie/3"], ["--attach", "--", *STRACE_BY_PID],
        "zombie/* the tool cannot attach to it\n", ["--strict"],
        77, {"main/0": "pass", "zombie/3": "skip"}),
    "usage-error": (
        ["main/0"], OLD_TID, "relay/3\n", [], 2, None),
    "kit-broken": (
        ["main/0"], OLD_TID, "relay/3 old tid\n", ["--subject", "/nonexistent/quarn-exec"],
        99, None),
}


@pytest.mark.parametrize("case", list(CASES))
def test_every_output_tells_the_same_story(case):
    needs_cmark()
    scenarios, tool, expect, extra, status, verdicts = CASES[case]
    if STRACE_BY_PID[0] in tool:
        require(STRACE_BY_PID[0])
    with tempfile.TemporaryDirectory() as work:
        args = report_args(work) + ["--expect", write_expect(work, expect), *extra]
        for scenario in scenarios:
            args += ["--scenario", scenario]
        run = run_check(*args, *tool)
        found = read_reports(work)
        say(f"{case}:\n{run.stdout}{run.stderr}{found.files.get('markdown', '')}")
        assert_same_story(run, found, status, verdicts)
        if case == "known-stays-green":
            # The reason, as it is, in every report.
            assert f"# TODO {RELAY_REASON}" in run.stdout, run.report()
            assert f"relay/3: known ({RELAY_REASON}): FAILED" in run.stderr, run.report()
            assert found.markdown[-1]["verdict"] == f"known: {RELAY_REASON}", found.markdown
            assert found.junit["relay/3"] == ("known", f"known: {RELAY_REASON}"), found.junit
        if case == "fixed-is-said":
            assert "main/0: fixed (was broken): ok" in run.stderr and \
                "line 1 expects a failure: remove it" in run.stderr, run.report()
        if case == "fixed-fails-under-strict":
            assert "expects a failure, and --strict fails it" in run.stderr, run.report()


def test_interrupted_run_tells_the_same_story():
    # main/0 is judged (fixed: the expect file names it), relay/3's tool
    # waits for ever; a SIGTERM then: every output says 143 and main/0.
    needs_cmark()
    with tempfile.TemporaryDirectory() as work:
        args = [*report_args(work), "--expect", write_expect(work, "main/0 flaky once\n")]
        run, _ = interrupted_check(args, signal.SIGTERM, work)
        found = read_reports(work)
        say(run.stdout + run.stderr + found.files.get("markdown", ""))
        assert_same_story(run, found, 128 + signal.SIGTERM, {"main/0": "fixed"})
        assert found.json["interrupted"] == "SIGTERM", found.json
        assert "interrupted by SIGTERM, 1 more not judged" in found.markdown[0], found.markdown
        assert '<property name="interrupted" value="SIGTERM"' in found.files["junit"]


@pytest.mark.parametrize("text,args,said", [
    ("relay/3 old tid\n", ["--markdown", "/nonexistent/v.md"],
     "--markdown /nonexistent/v.md: cannot write it: No such file or directory"),
    ("relay/3\n", [], "line 1: relay/3 has no reason after it"),
    ("# only the first line is a comment\n\n  nothing/* at all\n", [],
     "line 3: nothing/* matches no scenario"),
    ("relay/3 a\x01b\n", [], "line 1: the reason holds a control character"),
    (None, ["--expect", "/nonexistent/expect"],
     "--expect /nonexistent/expect: cannot read it: No such file or directory"),
    (None, ["--expect", "/"], "--expect /: cannot read it: Is a directory"),
    (None, ["--strict"], "--strict requires --expect"),
], ids=["unwritable-markdown", "no-reason", "glob-matches-nothing", "control-character", "missing", "directory",
        "strict-alone"])
def test_usage_error_names_the_line_and_leaves_no_report(text, args, said):
    # A bad expect file, or a report that cannot be written, is found before
    # any run, and no report is left behind for it: not even the --json and
    # --junit files checked writable before the --markdown file was refused.
    with tempfile.TemporaryDirectory() as work:
        if text is not None:
            args = ["--expect", write_expect(work, text), *args]
        paths = report_paths(work)
        reports = ["--json", paths["json"], "--junit", paths["junit"]]
        if "--markdown" not in args:
            reports += ["--markdown", paths["markdown"]]
        run = run_check(*reports, *args, "--scenario", "main/0", deadline=60)
        assert run.status == 2 and run.points == [], run.report()
        assert said in run.stderr, run.report()
        assert not any(os.path.exists(p) for p in report_paths(work).values()), os.listdir(work)


def test_version_is_the_projects_on_one_line():
    version = subprocess.run([CHECK, "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and version.stderr == "", version
    assert version.stdout == f"quarn-check {os.environ['QUARN_VERSION']}\n", version
