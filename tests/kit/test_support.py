# SPDX-License-Identifier: MIT
"""The suite's own helpers: a command that outlives its deadline is killed
with everything it started in its group, and waited for, so that no test
leaves a quarn-check, a tool or a subject running behind it."""
import re

import pytest

from kit_support import process_alive, run_process

# A shell that starts a child which would outlive it, says the child's pid
# and waits; the child holds the shell's output open, as a quarn-check's
# runs hold the pipes of the test that started it.
LINGERING = ["/bin/sh", "-c", 'sleep 1000 & echo "child $!"; wait']


def test_command_past_its_deadline_is_killed_with_what_it_started():
    # The deadline is what is tested here: the shell never ends by itself.
    with pytest.raises(AssertionError) as failed:
        run_process(LINGERING, deadline=10)
    said = str(failed.value)
    assert "still running after 10 s, killed with its process group" in said, said
    child = re.search(r"^child (\d+)$", said, re.M)
    assert child, f"the shell never said its child's pid before the deadline:\n{said}"
    # The pipe's end, which the helper waited for, came with the child's.
    assert not process_alive(int(child[1])), f"the shell's child {child[1]} still runs"


def test_command_that_ends_gives_its_status_and_output():
    done = run_process(["/bin/sh", "-c", "echo out; echo err >&2; exit 3"])
    assert (done.returncode, done.stdout, done.stderr) == (3, "out\n", "err\n"), done
    merged = run_process(["/bin/sh", "-c", "echo out; echo err >&2"], merged=True)
    assert (merged.returncode, merged.stdout) == (0, "out\nerr\n"), merged
