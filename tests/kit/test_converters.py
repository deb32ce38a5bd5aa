# SPDX-License-Identifier: MIT
"""The converters at the size of a busy machine: forkstat-events, given what
forkstat prints while thousands of processes start threads, exec and end
(by a stand-in forkstat that needs no proc connector), writes each
process's events in its order, its leader's early end put after its
threads', a worker's exec keeping the process going."""
import json
import os
import random
import tempfile

import pytest

from kit_support import CONVERTERS, HERE, run_process, say

FAKE_FORKSTAT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "kit", "fixtures",
                             "fake-forkstat")
# Far beyond what the conversion takes on two busy cores: the last guard.
CONVERT_DEADLINE = 600


def forkstat_line(kind, pid, info="", process="prog"):
    """One line as forkstat -l prints it: time, event, id, info (an exit's
    status), an exit's duration and the process's command line."""
    duration = "0.001s" if kind == "exit" else ""
    return f"20:27:55 {kind:<5} {pid:>7} {info:<6} {duration:>8} {process}\n"


def process_story(rng, pid, new_id):
    """The lines of one process, in chunks that forkstat prints together
    (a clone's parent and thread lines), and the events the converter must
    give for it. Its leader ends after its threads, before them, by a
    signal, or once a worker's exec has ended the old main thread."""
    path = f"/usr/bin/prog-{pid}"
    chunks = [[forkstat_line("fork", 1, "parent"), forkstat_line("fork", pid, "child")],
              [forkstat_line("exec", pid, "", f"{path} --flag")]]
    truth = [{"event": "exec", "pid": pid, "tid": pid, "path": path}]
    threads = [new_id() for _ in range(rng.randrange(0, 6))]
    for tid in threads:
        chunks.append([forkstat_line("clone", pid, "parent"),
                       forkstat_line("clone", tid, "thread")])
        truth.append({"event": "clone", "pid": pid, "tid": tid})
    rng.shuffle(threads)
    shape = rng.choice(["threads-first", "leader-first", "signal", "worker-exec"])
    if shape == "worker-exec" and threads:
        # The exec'ing worker takes the process id: the other threads and
        # the old main thread end first, and the new image ends the process.
        ends = [forkstat_line("exit", tid, "0") for tid in threads[1:]]
        ends += [forkstat_line("exit", pid, "0"), forkstat_line("exec", pid, "", path + "-2"),
                 forkstat_line("exit", pid, str(3 << 8))]
        truth += [{"event": "thread_exit", "pid": pid, "tid": tid} for tid in threads[1:]]
        truth += [{"event": "exec", "pid": pid, "tid": pid, "path": path + "-2"},
                  {"event": "process_exit", "pid": pid, "status": 3}]
    else:
        code, end = ("9", {"signal": 9}) if shape == "signal" else ("0", {"status": 0})
        thread_ends = [forkstat_line("exit", tid, "0") for tid in threads]
        leader = [forkstat_line("exit", pid, code)]
        ends = leader + thread_ends if shape == "leader-first" else thread_ends + leader
        truth += [{"event": "thread_exit", "pid": pid, "tid": tid} for tid in threads]
        truth.append(dict({"event": "process_exit", "pid": pid}, **end))
    return chunks + [[line] for line in ends], truth


def busy_machine(processes, at_once, seed):
    """What forkstat prints while PROCESSES processes run, AT_ONCE of them
    at a time, their lines interleaved at random (every id its own); and
    each process's events."""
    rng = random.Random(seed)
    ids = iter(range(10_000, 10_000_000))
    lines, truths, running, started = [], {}, [], 0
    while started < processes or running:
        while started < processes and len(running) < at_once:
            pid = next(ids)
            chunks, truths[pid] = process_story(rng, pid, lambda: next(ids))
            running.append(chunks)
            started += 1
        which = rng.randrange(len(running))
        lines += running[which].pop(0)
        if not running[which]:
            running.pop(which)
    return lines, truths


# case: (processes, how many run at once)
CASES = {"8000-processes": (8000, 32), "8000-processes-few-at-once": (8000, 2)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_forkstat_events_converts_a_busy_machine(case):
    processes, at_once = CASES[case]
    lines, truths = busy_machine(processes, at_once, seed=processes + at_once)
    with tempfile.TemporaryDirectory() as work:
        printed = os.path.join(work, "forkstat-lines")
        with open(printed, "w") as file:
            file.writelines(lines)
        events, ready = os.path.join(work, "events"), os.path.join(work, "ready")
        env = dict(os.environ, PATH=FAKE_FORKSTAT + ":/usr/bin:/bin",
                   QUARN_FORKSTAT_LINES=printed)
        done = run_process([os.path.join(CONVERTERS, "forkstat-events"), events, ready],
                           deadline=CONVERT_DEADLINE, env=env)
        assert done.returncode == 0 and done.stderr == "", done
        assert os.path.exists(ready), "no ready file once forkstat's header came"
        with open(events) as file:
            written = [json.loads(line) for line in file]
    say(f"{case}: {len(lines)} forkstat lines, {len(written)} events")
    assert written[0] == {"event": "capabilities", "former_tid": False,
                          "exec_path": False}, written[0]
    seen = {}
    for event in written[1:]:
        seen.setdefault(event["pid"], []).append(event)
    assert sorted(seen) == sorted(truths), "the processes differ"
    wrong = [pid for pid in truths if seen[pid] != truths[pid]]
    assert wrong == [], (f"{len(wrong)} of {len(truths)} processes' events differ; the "
                         f"first, {wrong[:1]}: {seen.get(wrong[0]) if wrong else None}, "
                         f"expected {truths[wrong[0]] if wrong else None}")
