#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A tool for the kit's bad-input tests: runs the subject under the test
tracer, then hands the kit an events file spoilt in one way.

    events_tool.py MODE EVENTS [--] SUBJECT ARGS...

MODE: missing (no file), empty, truncated (the last line cut in two),
not-json (a line of text as line 2), unknown-event (an event of a kind the
format does not have as line 2), extra-field (every event with a field the
format does not have, which the kit is to ignore); or breaks one thing each
check looks at: no-clones, exec-twice (the last exec reported twice),
times-backwards, wrong-status (the process's exit status plus one),
exit-not-last (the process_exit moved up to line 2). Or a report that shows
part of the story, with or without saying so in its first line: partial
(declares no former_tid and no clone, and gives neither), unordered-said
(declares itself not ordered and writes the events out of order, each with
its time), unordered-unsaid (the same without the declaration), broken-former
(declares former_tid and names a sibling in each worker's exec),
capabilities-late (the declaration as line 2), capabilities-unknown (a
capability the format does not have). It ends as the tracer did."""
import json
import os
import resource
import signal
import subprocess
import sys


def spoil(mode, lines):
    """LINES (each with its newline) as MODE spoils them; None: no file."""
    if mode == "missing":
        return None
    if mode == "empty":
        return []
    if mode == "truncated":
        last = lines[-1].rstrip("\n")
        return lines[:-1] + [last[: len(last) // 2]]
    if mode == "not-json":
        return lines[:1] + ["this is not JSON\n"] + lines[1:]
    if mode == "unknown-event":
        first = json.loads(lines[0])
        odd = {"event": "teleport", "pid": first["pid"], "tid": first["pid"]}
        return lines[:1] + [json.dumps(odd) + "\n"] + lines[1:]
    if mode == "capabilities-late":
        return declaration_late(lines)
    if mode == "extra-field":
        spoilt = []
        for line in lines:
            event = json.loads(line)
            event["comment"] = "a field the format does not have"
            spoilt.append(json.dumps(event) + "\n")
        return spoilt
    events = [json.loads(line) for line in lines]
    if mode == "no-clones":
        kept = [e for e in events if e["event"] != "clone"]
    elif mode == "exec-twice":
        last = max(i for i, e in enumerate(events) if e["event"] == "exec")
        kept = events[:last + 1] + [events[last]] + events[last + 1:]
    elif mode == "times-backwards":
        kept = [dict(e, time=1000.0 - i) for i, e in enumerate(events)]
    elif mode == "wrong-status":
        kept = [dict(e, status=e["status"] + 1) if e["event"] == "process_exit" and "status" in e
                else e for e in events]
    elif mode == "exit-not-last":
        exit_at = [i for i, e in enumerate(events) if e["event"] == "process_exit"][0]
        kept = events[:1] + [events[exit_at]] + events[1:exit_at] + events[exit_at + 1:]
    elif mode in PARTIAL:
        declared, kept = PARTIAL[mode](events)
        return ([json.dumps(dict(event="capabilities", **declared)) + "\n"]
                if declared is not None else []) + [json.dumps(e) + "\n" for e in kept]
    else:
        sys.exit(f"events_tool.py: unknown mode {mode}")
    return [json.dumps(e) + "\n" for e in kept]


def without_former_or_clones(events):
    """The events as a tool that sees no former thread and no clone gives them."""
    kept = [dict(e) for e in events if e["event"] != "clone"]
    for e in kept:
        e.pop("former_tid", None)
    return kept


def out_of_order(events):
    """The events as per-processor buffers give them: each keeps its time, the
    odd ones come after the even ones."""
    return events[1::2] + events[0::2]


def sibling_as_former(events):
    """Each worker's exec names another thread that the run created."""
    clones = [e["tid"] for e in events if e["event"] == "clone"]
    broken = []
    for e in events:
        if e["event"] == "exec" and e["former_tid"] != e["pid"]:
            e = dict(e, former_tid=next(t for t in clones if t != e["former_tid"]))
        broken.append(e)
    return broken


# mode: the events as (the capabilities declared or None, the events).
PARTIAL = {
    "partial": lambda ev: ({"former_tid": False, "clone": False},
                           without_former_or_clones(ev)),
    "unordered-said": lambda ev: ({"ordered": False}, out_of_order(ev)),
    "unordered-unsaid": lambda ev: (None, out_of_order(ev)),
    "broken-former": lambda ev: ({"former_tid": True, "clone": True}, sibling_as_former(ev)),
    "capabilities-unknown": lambda ev: ({"clone": True, "forks": False}, ev),
}


def declaration_late(lines):
    """The capabilities line as line 2 instead of the first."""
    return lines[:1] + ['{"event":"capabilities","clone":false}\n'] + lines[1:]


def end_as(status):
    """Ends this process as the tracer ended: its code, or its signal."""
    if status >= 0:
        sys.exit(status)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(-status, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [-status])
    os.kill(os.getpid(), -status)
    sys.exit(128 - status)


def main():
    mode, events, *subject = sys.argv[1:]
    if subject and subject[0] == "--":
        subject = subject[1:]
    real = events + ".real"
    tracer = os.environ["QUARN_TEST_TRACER"]
    status = subprocess.call([tracer, "--events", real, "--", *subject])
    with open(real) as file:
        lines = file.readlines()
    os.unlink(real)
    spoilt = spoil(mode, lines)
    if spoilt is not None:
        with open(events, "w") as file:
            file.writelines(spoilt)
    end_as(status)


main()
