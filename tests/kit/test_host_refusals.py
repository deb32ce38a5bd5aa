# SPDX-License-Identifier: MIT
"""A kernel or container that refuses what the scenarios need (no /proc, no
pseudo-terminals, ptrace forbidden to the tool) gets status 77 and the
reason in every report, every scenario skipped, not a failed verdict and not
the kit's own failure (99). Each refusal is made in a mount namespace of the
test's own (its mounts end with it) or by a seccomp filter on the run."""
import json
import os
import re
import shutil
import tempfile

import junitparser
import pytest

from kit_support import CHECK, HERE, parse_tap, require, run_process

TOOLS = os.path.join(HERE, "tools")
CANNOT_RUN = 77
SCENARIOS = ["main/0", "relay/3"]

# name: (the shell commands that take it away in a mount namespace of the
# run's own, what the reason must say)
HOST = {
    "no-proc": ("mount -t tmpfs none /proc", r"^/proc is not mounted here \(/proc/self/stat: "),
    "no-ptmx": ("mount --bind /dev/null /dev/ptmx",
                r"^no pseudo-terminal can be had here \(unlocking its pseudo-terminal: "),
    # /dev/ptmx finds no pseudo-terminal file system beside it.
    "no-devpts": ("mount -t tmpfs none /dev/pts",
                  r"^no pseudo-terminal can be had here \(posix_openpt \(/dev/ptmx\): "),
}

# tool: (its command prefix, what the reason must say)
TRACERS = {
    "strace": (["strace", "-f", "-o", "{log}"], r"strace could not run the subject here.*"
               r"PTRACE_TRACEME: Operation not permitted"),
    "gdb": (["gdb", "-q", "-nx", "-batch", "-ex", "run", "--args"],
            r"gdb could not run the subject here.*Could not trace the inferior"),
}


def run_refused(prefix, args):
    """quarn-check ARGS, with a JSON and a JUnit report, under the command
    PREFIX; its status, TAP plan's reason, standard error and reports."""
    with tempfile.TemporaryDirectory() as work:
        verdicts, junit = os.path.join(work, "v.json"), os.path.join(work, "v.xml")
        command = [*prefix, CHECK, "--json", verdicts, "--junit", junit,
                   *[word for s in SCENARIOS for word in ("--scenario", s)], *args]
        run = run_process(command)
        shown = f"command: {command}\nstatus: {run.returncode}\n{run.stdout}\n{run.stderr}"
        points, plan, skip, _ = parse_tap(run.stdout)
        assert run.returncode == CANNOT_RUN, shown
        assert plan == "0" and points == [] and skip, shown
        why = re.sub(r"^SKIP\s*", "", skip, flags=re.I)
        with open(verdicts) as file:
            report = json.load(file)
        assert report["exit_status"] == CANNOT_RUN and report["skipped"] == why, report
        assert {s["id"]: s["verdict"] for s in report["scenarios"]} == \
            {s: "skip" for s in SCENARIOS}, report
        xml = junitparser.JUnitXml.fromfile(junit)
        cases = [case for suite in ([xml] if isinstance(xml, junitparser.TestSuite) else xml)
                 for case in suite]
        assert [case.name for case in cases] == SCENARIOS, open(junit).read()
        assert all(case.result[0].message == why for case in cases), open(junit).read()
        assert f"quarn-check: {why}" in run.stderr, shown
    return why, shown


@pytest.mark.parametrize("refusal", sorted(HOST))
def test_host_that_refuses_what_every_run_needs_is_77(refusal):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a mount namespace of the test's own needs root and unshare")
    setup, said = HOST[refusal]
    why, shown = run_refused(["unshare", "--mount", "--propagation", "private", "--",
                              "sh", "-c", setup + '; exec "$@"', "sh"], [])
    assert re.search(said, why), shown


@pytest.mark.parametrize("tool", sorted(TRACERS))
def test_tracer_refused_ptrace_is_77(tool):
    require(tool)
    prefix, said = TRACERS[tool]
    adapter = ["--adapter", "strace"] if tool == "strace" else []
    why, shown = run_refused([os.path.join(TOOLS, "no_ptrace.py")], [*adapter, "--", *prefix])
    assert re.search(said, why), shown


def test_pid_namespace_refused_skips_reuse_alone():
    # Not root: the kernel refuses the pid namespace reuse/3 runs in, which
    # is skipped with the refused step and the reason; relay/3 needs none and
    # passes. As root of a user namespace of its own the kit has both.
    if os.geteuid() != 0 or shutil.which("setpriv") is None or shutil.which("unshare") is None:
        pytest.skip("changing the kit's user needs root, setpriv and unshare")
    nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
    cases = {
        "not root": (nobody, "skip",
                     r"^a pid namespace of its own cannot be made here: "
                     r"clone\(CLONE_VM \| CLONE_VFORK \| CLONE_NEWPID \| CLONE_NEWNS\): "
                     r"Operation not permitted$"),
        "root of a user namespace": (["unshare", "--user", "--map-root-user"], "pass", None),
    }
    for name, (prefix, verdict, said) in cases.items():
        with tempfile.TemporaryDirectory() as work:
            os.chmod(work, 0o777)
            verdicts = os.path.join(work, "v.json")
            command = [*prefix, CHECK, "--json", verdicts, "--scenario", "relay/3",
                       "--scenario", "reuse/3"]
            run = run_process(command, env=dict(os.environ, TMPDIR=work))
            shown = f"{name}: {command}\nstatus: {run.returncode}\n{run.stdout}\n{run.stderr}"
            with open(verdicts) as file:
                report = {s["id"]: s for s in json.load(file)["scenarios"]}
        assert report["relay/3"]["verdict"] == "pass", shown
        assert report["reuse/3"]["verdict"] == verdict, shown
        if said is None:
            assert run.returncode == 0, shown
            continue
        assert run.returncode == CANNOT_RUN, shown
        assert re.search(said, report["reuse/3"]["skipped"]), shown
        points, _, _, _ = parse_tap(run.stdout)
        skipped = [p for p in points if p.scenario == "reuse/3"]
        assert len(skipped) == 1, shown
        assert re.search(said, re.sub(r"^SKIP\s*", "", skipped[0].directive, flags=re.I)), shown
