# SPDX-License-Identifier: MIT
"""The kit's CI steps run as their CI systems run them, on a bundle: the
GitHub action (action.yml: its composite step run with the inputs and the
variables a runner sets, its outputs read back from GITHUB_OUTPUT), the
GitLab job template (its script run in one shell with the job's variables,
its JUnit report read back) and the man page's plain shell line. The files
each writes are checked: the JUnit read by junitparser, the Markdown table's
rows against the JSON, the job summary. A bad or missing input fails the
step, naming the input.

QUARN_CI_BUNDLE is the bundle: a quarn-check-VERSION-ARCH.tar.gz (the one CI
built, .ci/steps/55-bundles) or a build tree's folder holding bin/, which is
packed here as a bundle is."""
import json
import os
import platform
import re
import shutil
import subprocess
import tarfile
import tempfile

import junitparser
import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUNDLE = os.environ.get("QUARN_CI_BUNDLE", os.path.join(ROOT, "build", "default"))
# The last guard on one step: far beyond what its runs take on two busy cores.
DEADLINE = 600
# A tool that passes a death by signal on as an exit status: failed/3 fails,
# main/0 passes.
SETSID = "setsid -w"
SCENARIOS = "main/0 failed/3"


def version_and_arch(check):
    """The kit's version, from quarn-check --version, and the bundle's name
    of this machine's processor."""
    said = subprocess.run([check, "--version"], capture_output=True, text=True,
                          check=True, timeout=60).stdout.split()
    arch = {"x86_64": "x86_64", "aarch64": "aarch64"}[platform.machine()]
    return said[1], arch


@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    """(a file:// URL template of the bundle's .tar.gz, its version, its
    arch): the tar.gz given, or the build tree's programs packed as one with
    this tree's quarn-check-ci, as packaging/bundle lays them out."""
    where = tmp_path_factory.mktemp("release")
    if os.path.isfile(BUNDLE):
        name = os.path.basename(BUNDLE)[:-len(".tar.gz")]
        _, version, arch = name.rsplit("-", 2)
        shutil.copy(BUNDLE, where / os.path.basename(BUNDLE))
    else:
        version, arch = version_and_arch(os.path.join(BUNDLE, "bin", "quarn-check"))
        name = f"quarn-check-{version}-{arch}"
        with tarfile.open(where / f"{name}.tar.gz", "w:gz") as archive:
            for program in ("quarn-check", "quarn-exec", "quarn-probe", "quarn-shapes"):
                archive.add(os.path.join(BUNDLE, "bin", program), f"{name}/bin/{program}")
            archive.add(os.path.join(ROOT, "packaging", "quarn-check-ci"),
                        f"{name}/bin/quarn-check-ci")
    return f"file://{where}/quarn-check-{{version}}-{{arch}}.tar.gz", version, arch


def expression(text, contexts):
    """TEXT with each ${{ NAME.KEY }} replaced from CONTEXTS[NAME][KEY]; any
    other expression fails the test, since this runner cannot vouch for it."""
    def value(match):
        words = match.group(1).split(".")
        context = contexts
        for number, word in enumerate(words):
            if words[number - 1:] == ["outputs", word] and word not in context:
                return ""  # an output the step did not set is empty, as on GitHub
            assert isinstance(context, dict) and word in context, \
                f"an expression this test does not know: {match.group(0)}"
            context = context[word]
        return context
    return re.sub(r"\$\{\{\s*([A-Za-z0-9_.-]+)\s*\}\}", value, str(text))


def github_outputs(path):
    """The NAME=VALUE lines (and NAME<<DELIMITER blocks) of a GITHUB_OUTPUT file."""
    outputs, lines = {}, open(path).read().splitlines()
    while lines:
        line = lines.pop(0)
        if "<<" in line and ("=" not in line or line.index("<<") < line.index("=")):
            name, delimiter = line.split("<<", 1)
            block = []
            while lines[0] != delimiter:
                block.append(lines.pop(0))
            lines.pop(0)
            outputs[name] = "\n".join(block)
        elif line:
            name, value = line.split("=", 1)
            outputs[name] = value
    return outputs


def run_action(inputs, work):
    """The action's steps as a runner runs a composite action's: each step's
    env and run with the inputs (or their defaults) put in, in the shell it
    names, with the variables a runner sets; then the action's outputs. The
    last step's status and the outputs, the summary and the step's log."""
    with open(os.path.join(ROOT, "action.yml")) as file:
        action = yaml.safe_load(file)
    assert action["runs"]["using"] == "composite"
    for name in inputs:
        assert name in action["inputs"], f"no input {name} in action.yml"
    given = {name: inputs.get(name, declared.get("default", ""))
             for name, declared in action["inputs"].items()}
    runner = {key: os.path.join(work, key) for key in ("temp", "workspace")}
    for folder in runner.values():
        os.makedirs(folder, exist_ok=True)
    summary, log = os.path.join(work, "summary.md"), ""
    steps, status = {}, 0
    for number, step in enumerate(action["runs"]["steps"]):
        contexts = {"inputs": given, "steps": steps}
        output = os.path.join(work, f"output-{number}")
        open(output, "w").close()
        env = {"PATH": os.environ["PATH"], "CI": "true", "GITHUB_ACTIONS": "true",
               "GITHUB_ACTION_PATH": ROOT, "GITHUB_OUTPUT": output,
               "GITHUB_STEP_SUMMARY": summary, "GITHUB_WORKSPACE": runner["workspace"],
               "RUNNER_TEMP": runner["temp"], "RUNNER_OS": "Linux", "RUNNER_ARCH": "X64"}
        env.update({k: expression(v, contexts) for k, v in step.get("env", {}).items()})
        script = os.path.join(work, f"step-{number}.sh")
        with open(script, "w") as file:
            file.write(expression(step["run"], contexts))
        shell = {"sh": ["sh", "-e", script], "bash": ["bash", "--noprofile", "--norc",
                                                    "-eo", "pipefail", script]}[step["shell"]]
        run = subprocess.run(shell, env=env, cwd=runner["workspace"], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
        log += run.stdout + run.stderr
        steps[step.get("id", f"step{number}")] = {"outputs": github_outputs(output)}
        status = run.returncode
        if status != 0:
            break
    outputs = {name: expression(declared["value"], {"steps": steps})
               for name, declared in action["outputs"].items()}
    text = open(summary).read() if os.path.exists(summary) else ""
    return status, outputs, text, log


def markdown_rows(text):
    """The table of a --markdown file: {scenario: verdict}, the verdict
    without its bold and reason."""
    rows = {}
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not line.startswith("|") or set(cells[0]) <= set("-: "):
            continue
        if cells[0] == "scenario":
            continue
        rows[re.sub(r"[`\\]", "", cells[0])] = re.sub(r"[*\\]", "", cells[1]).split()[0].rstrip(":")
    return rows


def check_reports(junit, verdicts, markdown, scenarios):
    """The three reports tell the same: JUnit read by junitparser, every
    Markdown row against the JSON; the JSON's verdicts by scenario."""
    report = json.load(open(verdicts))
    judged = {s["id"]: s["verdict"] for s in report["scenarios"]}
    assert list(judged) == scenarios, report
    xml = junitparser.JUnitXml.fromfile(junit)
    cases = [case for suite in ([xml] if isinstance(xml, junitparser.TestSuite) else xml)
             for case in suite]
    assert [case.name for case in cases] == scenarios, open(junit).read()
    assert markdown_rows(open(markdown).read()) == judged, open(markdown).read()
    return report, judged


@pytest.mark.parametrize("expect,status,verdicts", [
    (None, 1, {"main/0": "pass", "failed/3": "fail"}),
    ("failed/3 passes a death by signal on as an exit status", 0,
     {"main/0": "pass", "failed/3": "known"}),
], ids=["new-failure", "known-failure"])
def test_action_reports_what_the_tool_got_wrong(bundle, tmp_path, expect, status, verdicts):
    url, version, _ = bundle
    inputs = {"tool": SETSID, "scenarios": SCENARIOS, "bundle-version": version, "bundle": url}
    if expect:
        (tmp_path / "workspace").mkdir()
        (tmp_path / "workspace" / "known").write_text(expect + "\n")
        inputs["expect"] = "known"
    got, outputs, summary, log = run_action(inputs, str(tmp_path))
    assert got == status, log
    assert outputs["exit-status"] == str(status), (outputs, log)
    for name in ("junit", "json", "markdown"):
        assert outputs[name].startswith(str(tmp_path / "temp")), outputs
    report, judged = check_reports(outputs["junit"], outputs["json"], outputs["markdown"],
                                   list(verdicts))
    assert judged == verdicts and report["exit_status"] == status, report
    assert open(outputs["markdown"]).read() in summary, summary


def test_action_attach_mode_gives_the_tool_the_subject_by_pid(bundle, tmp_path):
    # mode attach: the subject starts bare and strace attaches to {pid}; its
    # log, read by the strace adapter, passes.
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed here")
    url, version, _ = bundle
    status, outputs, summary, log = run_action(
        {"tool": "strace -f -p {pid} -o {log}", "adapter": "strace", "mode": "attach",
         "scenarios": "main/0 relay/3", "bundle-version": version, "bundle": url},
        str(tmp_path))
    assert status == 0 and outputs["exit-status"] == "0", log
    report, judged = check_reports(outputs["junit"], outputs["json"], outputs["markdown"],
                                   ["main/0", "relay/3"])
    assert judged == {"main/0": "pass", "relay/3": "pass"}, report
    # Judged in attach mode: each scenario's command to run it again says so.
    assert all(" --attach " in s["reproduce"] for s in report["scenarios"]), report


# input: (its value, what the step must say of it)
BAD_INPUTS = {
    "missing-version": ({"bundle-version": ""}, "input 'bundle-version': is missing"),
    "other-version": ({"bundle-version": "9.9.9"}, "input 'bundle-version': is 9.9.9, but"),
    "mode": ({"mode": "sideways"}, "input 'mode': is 'sideways', not prefix"),
    "repeat": ({"repeat": "many"}, "input 'repeat': quarn-check refused it"),
    "adapter": ({"adapter": "crystal-ball"}, "input 'adapter': quarn-check refused it"),
    "scenarios": ({"scenarios": "no-such/7"}, "input 'scenarios': quarn-check refused it"),
    "expect": ({"expect": "no-such-file"}, "input 'expect': cannot read no-such-file"),
    "tool": ({"tool": "strace -e 'trace"}, "input 'tool': is not a command line"),
    "bundle": ({"bundle": "/no/such/bundle.tar.gz"}, "input 'bundle': no such folder or file"),
}


@pytest.mark.parametrize("case", sorted(BAD_INPUTS))
def test_action_fails_naming_a_bad_input(bundle, tmp_path, case):
    url, version, _ = bundle
    change, said = BAD_INPUTS[case]
    inputs = {"scenarios": "main/0", "bundle-version": version, "bundle": url, **change}
    if case == "other-version":  # the bundle of this version, said to be another
        inputs["bundle"] = url.replace("{version}", version)
    status, outputs, _, log = run_action(inputs, str(tmp_path))
    assert status == 2, log
    assert said in log, log
    assert f"::error title=quarn-check::{said}" in log, log


def gitlab_job(variables, project):
    """The template's .quarn-check job run as a GitLab runner runs a job's
    script: every line in one shell, stopping at the first that fails, in
    the project's folder, with the job's variables over the template's;
    its status, log and the job's definition."""
    with open(os.path.join(ROOT, "packaging", "quarn-check.gitlab-ci.yml")) as file:
        job = yaml.safe_load(file)[".quarn-check"]
    env = {"PATH": os.environ["PATH"], "CI": "true", "GITLAB_CI": "true",
           "CI_PROJECT_DIR": project, "CI_JOB_ID": "1", "CI_PIPELINE_SOURCE": "push",
           **{k: str(v) for k, v in job["variables"].items()}, **variables}
    script = "set -e\n" + "\n".join(job["script"]) + "\n"
    run = subprocess.run(["sh", "-c", script], env=env, cwd=project, capture_output=True,
                         text=True, stdin=subprocess.DEVNULL, timeout=DEADLINE)
    return run.returncode, run.stdout + run.stderr, job


def test_gitlab_template_keeps_the_junit_report(bundle, tmp_path):
    url, version, arch = bundle
    status, log, job = gitlab_job({"QUARN_CHECK_VERSION": version, "QUARN_CHECK_ARCH": arch,
                                   "QUARN_CHECK_BUNDLE": url, "QUARN_CHECK_TOOL": SETSID,
                                   "QUARN_CHECK_SCENARIOS": SCENARIOS}, str(tmp_path))
    assert status == 1, log
    paths = [os.path.join(tmp_path, p) for p in job["artifacts"]["paths"]]
    assert all(os.path.isfile(p) for p in paths), (paths, log)
    assert job["artifacts"]["when"] == "always", job
    junit = os.path.join(tmp_path, job["artifacts"]["reports"]["junit"])
    _, judged = check_reports(junit, paths[1], paths[2], ["main/0", "failed/3"])
    assert judged == {"main/0": "pass", "failed/3": "fail"}, judged


def test_gitlab_template_names_a_bad_variable(bundle, tmp_path):
    url, version, arch = bundle
    status, log, _ = gitlab_job({"QUARN_CHECK_VERSION": version, "QUARN_CHECK_ARCH": arch,
                                 "QUARN_CHECK_BUNDLE": url, "QUARN_CHECK_REPEAT": "0"},
                                str(tmp_path))
    assert status == 2, log
    assert "QUARN_CHECK_REPEAT: quarn-check refused it" in log, log


def shell_line():
    """The manual page's shell line for any other CI, its continued lines
    joined, as a shell reads it."""
    page = open(os.path.join(ROOT, "man", "quarn-check.1")).read()
    blocks = re.findall(r"^\.EX\n(curl .*?)^\.EE", page, re.M | re.S)
    assert len(blocks) == 1, blocks
    text = blocks[0].replace(" \\e\n", " ").strip()
    return text.replace("\\-", "-").replace("\\(aq", "'")


def test_shell_line_of_the_manual_page(bundle, tmp_path):
    # With the bundle's URL put in and a tool that fails failed/3 for the
    # page's strace.
    url, version, arch = bundle
    line = shell_line().replace("URL", url.replace("{version}", version).replace("{arch}", arch))
    line = line.replace("VERSION", version).replace("ARCH", arch)
    line = line.replace("--adapter strace -- strace -f -o {log}", "-- " + SETSID)
    assert SETSID in line, line
    run = subprocess.run(["sh", "-c", line], cwd=tmp_path, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=DEADLINE)
    assert run.returncode == 1, f"{line}\n{run.stdout}{run.stderr}"
    ids = [s["id"] for s in json.load(open(tmp_path / "verdicts.json"))["scenarios"]]
    _, judged = check_reports(tmp_path / "verdicts.xml", tmp_path / "verdicts.json",
                              tmp_path / "verdicts.md", ids)
    assert judged["failed/3"] == "fail" and judged["main/0"] == "pass", judged
