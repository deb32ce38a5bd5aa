#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An observer for the kit's observe-mode tests: watches every process
through the kernel's proc connector until SIGINT or SIGTERM, then writes
what it saw in the events format, each event with its time.

    proc_observer.py MODE EVENTS READY [SUBJECT [TAG]]

It declares no former_tid (the proc connector gives none). It is ready once
subscribed, when it makes the file READY (unless READY is -) and says
"proc_observer: watching" on standard error. MODE: right; or one mistake each:
old-tid (a worker's exec given the worker's old tid as its tid),
leader-end (the leader's end at a worker's exec written as the process's
exit), no-flush (ends at SIGINT without writing what it holds), ignores-stop
(ignores SIGINT and SIGTERM), exits-early (ends by itself once ready),
never-ready, forks-and-leaves (its first process ends once ready, leaving
a child behind), ends-at-second-run (writes what it saw and ends at the
second start of a run's subject, a process quarn-check made that execs
SUBJECT, when a run at a time), ends-in-one-run (the same at the first
such exec, in the first observer of TAG to see one: one observer started
for each run ends during its run, the others watch to the end). TAG, a
folder, tells a test's observers from another's. It needs root in the initial namespaces, and says so.

Under load the proc connector loses messages, now and then one to one
listener while others get it, with no error on the socket: each processor
numbers its messages, so a gap in a processor's numbers (or an overflowed
socket) is a loss, said on standard error and, with a TAG, by the file
TAG/events-lost, so that a test can tell the kernel's loss from the kit's.
A processor's last messages have no later one to show their loss: at the
stop it makes one of its own on each processor it may run on, a child made
and ended there, and reads on until their ends have come."""
import collections
import errno
import json
import os
import signal
import socket
import struct
import sys

NETLINK_CONNECTOR = 11
CN_IDX_PROC = CN_VAL_PROC = 1
PROC_CN_MCAST_LISTEN = 1
NONE, FORK, EXEC, EXIT = 0x0, 0x1, 0x2, 0x80000000
HEADER = struct.Struct("=IHHII")     # nlmsghdr
CN_MSG = struct.Struct("=IIIIHH")    # cn_msg: idx, val, seq, ack, len, flags
EVENT = struct.Struct("=IIQ")        # proc_event: what, cpu, timestamp_ns


class Stop(Exception):
    """SIGINT or SIGTERM came."""


class Ends(Exception):
    """The mode ends the observer by itself, before it is stopped."""


def subscribe():
    """A proc connector socket that gets every process's events."""
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_CONNECTOR)
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    except OSError:
        pass
    sock.bind((0, CN_IDX_PROC))
    body = CN_MSG.pack(CN_IDX_PROC, CN_VAL_PROC, 0, 0, 4, 0) + struct.pack("=I", PROC_CN_MCAST_LISTEN)
    sock.send(HEADER.pack(HEADER.size + len(body), 3, 0, 0, os.getpid()) + body)
    return sock


class Observer:
    """The events seen, per process, as MODE writes them."""

    def __init__(self, mode, subject=None, tag=None):
        self.mode = mode
        self.subject = subject
        self.tag = tag
        self.started = set()    # the runs' subjects seen to start
        self.kit = os.getppid() # quarn-check, which starts the subjects
        self.kit_children = set()
        self.execed = set()     # processes that exec'd, not known as the kit's
        self.stopped = False    # SIGINT or SIGTERM has come
        self.raw = []           # (time, what, data, image) as they came
        self.events = []        # in the order they came
        self.live = {}          # tgid: its threads not yet ended
        self.leader_end = {}    # tgid: the leader's exit, not yet placed
        self.last_number = {}   # processor: the number of its last message
        self.lost = False
        self.ended = set()      # the threads and processes whose end has come

    def numbered(self, cpu, number):
        """Message NUMBER of processor CPU has come: a gap after the last
        one is a loss."""
        last = self.last_number.get(cpu)
        self.last_number[cpu] = number
        if last is not None and number != (last + 1) & 0xFFFFFFFF:
            self.lose("processor %d's messages %d to %d did not come" % (cpu, last + 1, number - 1))

    def lose(self, what):
        """Says, once, that events were lost, and WHAT."""
        if self.lost:
            return
        self.lost = True
        print("proc_observer: events lost: " + what, file=sys.stderr, flush=True)
        if self.tag:
            open(os.path.join(self.tag, "events-lost"), "w").close()

    def arrive(self, what, when, data):
        """An event as it comes; messages from different processors come in
        any order, so they are interpreted in the order of their times, at
        the end. An exec's image is read now, while it runs."""
        image = image_of(struct.unpack_from("=II", data)[1]) if what == EXEC else ""
        if what == EXIT:
            self.ended.add(struct.unpack_from("=I", data)[0])
        if self.mode.startswith("ends-"):
            self.watch_for_subjects(what, data, image)
        self.raw.append((when, what, data, image))

    def watch_for_subjects(self, what, data, image):
        """A run's subject starts where a process the kit made execs (one
        whose image is SUBJECT, or, read too late, is gone or has exec'd
        further, and is not an observer); the fork and the exec may come in
        either order."""
        if what == FORK:
            _, parent, child, child_tgid = struct.unpack_from("=IIII", data)
            if parent == self.kit and child == child_tgid:
                self.kit_children.add(child)
                if child in self.execed:
                    self.subject_started(child)
        elif what == EXEC:
            pid, tgid = struct.unpack_from("=II", data)
            if pid != tgid or image == OWN_EXE:
                return
            if tgid in self.kit_children or image == self.subject:
                self.subject_started(tgid)
            else:
                self.execed.add(tgid)

    def subject_started(self, tgid):
        """Process TGID is a run's subject: the second (ends-at-second-run)
        or the first of TAG's (ends-in-one-run) is the end."""
        if tgid in self.started or self.stopped:
            return
        self.started.add(tgid)
        if self.mode == "ends-at-second-run" and len(self.started) == 2 or self.first_to_end():
            raise Ends()

    def first_to_end(self):
        """In ends-in-one-run mode: True for the first observer of TAG that
        asks, which is to end."""
        if self.mode != "ends-in-one-run":
            return False
        try:
            os.close(os.open(os.path.join(self.tag, "observer-ended"),
                             os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return False
        return True

    def take(self, what, when, data, image):
        if what == FORK:
            _, _, child, tgid = struct.unpack_from("=IIII", data)
            if child != tgid:
                self.live.setdefault(tgid, {tgid}).add(child)
                self.add({"event": "clone", "pid": tgid, "tid": child}, when)
            else:
                self.live[tgid] = {tgid}
        elif what == EXEC:
            pid, tgid = struct.unpack_from("=II", data)
            old = self.live.get(tgid, {tgid}) - {tgid}
            ended = self.leader_end.pop(tgid, None)
            if ended is not None:
                # The leader's end was part of this exec by a worker: it goes
                # where it came.
                at = ended.pop("at")
                if self.mode != "leader-end":
                    ended = {"event": "thread_exit", "pid": tgid, "tid": tgid, "time": ended["time"]}
                self.events.insert(at, ended)
            # The worker that exec'd is the one old thread whose end never
            # comes: a sibling's may come after the exec, since the kernel
            # says a thread has ended only once it is released.
            execed = old - self.ended
            tid = next(iter(execed)) if self.mode == "old-tid" and len(execed) == 1 else tgid
            self.live[tgid] = {tgid}
            self.add({"event": "exec", "pid": tgid, "tid": tid, "path": image}, when)
        elif what == EXIT:
            pid, tgid, code, _ = struct.unpack_from("=IIII", data)
            threads = self.live.setdefault(tgid, {tgid})
            threads.discard(pid)
            if pid != tgid:
                self.add({"event": "thread_exit", "pid": tgid, "tid": pid}, when)
            elif self.leader_ends[tgid] > 1:
                # Not the process's last end: its leader's, at (or, a zombie,
                # before) an exec by a worker, which may have come first.
                self.leader_ends[tgid] -= 1
                end = {"event": "thread_exit", "pid": tgid, "tid": tgid}
                if self.mode == "leader-end":
                    end = {"event": "process_exit", "pid": tgid}
                    end.update({"signal": code & 0x7F} if code & 0x7F else {"status": code >> 8 & 0xFF})
                self.add(end, when)
            else:
                end = {"event": "process_exit", "pid": tgid}
                end.update({"signal": code & 0x7F} if code & 0x7F else {"status": code >> 8 & 0xFF})
                end["time"] = when
                end["at"] = len(self.events)
                self.leader_end[tgid] = end
            if not threads and tgid in self.leader_end:
                end = self.leader_end.pop(tgid)
                del end["at"]
                self.add(end, max(when, end["time"]))
                del self.live[tgid]

    def add(self, event, when):
        event["time"] = when
        self.events.append(event)

    def write(self, path):
        # Each process's ends with the leader's id: all but the last are its
        # leader's at a worker's exec.
        self.leader_ends = collections.Counter(
            tgid for _, what, data, _ in self.raw if what == EXIT
            for pid, tgid in [struct.unpack_from("=II", data)] if pid == tgid)
        for when, what, data, image in sorted(self.raw, key=lambda e: e[0]):
            self.take(what, when, data, image)
        with open(path + ".part", "w") as out:
            out.write(json.dumps({"event": "capabilities", "former_tid": False, "exec_path": False, "ordered": False}) + "\n")
            for event in self.events:
                out.write(json.dumps(event) + "\n")
        os.rename(path + ".part", path)


OWN_EXE = os.readlink("/proc/self/exe")


def image_of(pid):
    """What /proc shows PID runs, or empty once it has gone."""
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return ""


def mark_each_processor():
    """A child made and ended on each processor this may run on, one at a
    time, so that each has a message after the runs'; their ids."""
    processors = os.sched_getaffinity(0)
    children = set()
    for cpu in sorted(processors):
        os.sched_setaffinity(0, {cpu})
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        children.add(child)
    os.sched_setaffinity(0, processors)
    return children


def read_marks(sock, observer, children):
    """Reads until the ends of CHILDREN (mark_each_processor's) have come,
    or for 10 s, after which their loss is said."""
    sock.settimeout(10)
    try:
        while not children <= observer.ended:
            read_into(sock, observer)
    except socket.timeout:
        observer.lose("the ends of its own processes %s did not come" % sorted(children - observer.ended))


def say_ready(ready):
    """Makes the file READY (unless it is -) and says so."""
    if ready != "-":
        open(ready, "w").close()
    print("proc_observer: watching", file=sys.stderr, flush=True)


def read_into(sock, observer):
    """Every message on SOCK into OBSERVER, until it would block or Stop.
    An overflowed socket (events lost while the machine made them faster
    than this read them) is said and read on: what was lost fails the runs
    it belonged to, not the observer."""
    try:
        data = sock.recv(65536)
    except OSError as error:
        if error.errno != errno.ENOBUFS:
            raise
        observer.lose("the proc connector's socket overflowed")
        return
    at = 0
    while at + HEADER.size <= len(data):
        length = HEADER.unpack_from(data, at)[0]
        number = CN_MSG.unpack_from(data, at + HEADER.size)[2]
        body = data[at + HEADER.size + CN_MSG.size:at + length]
        if len(body) >= EVENT.size:
            what, cpu, ns = EVENT.unpack_from(body)
            if what != NONE:  # an answer to a subscription, numbered by it
                observer.numbered(cpu, number)
            observer.arrive(what, ns / 1e9, body[EVENT.size:])
        at += (length + 3) & ~3 or len(data)


def main():
    mode, events, ready = sys.argv[1:4]
    subject = sys.argv[4] if len(sys.argv) > 4 else None
    tag = sys.argv[5] if len(sys.argv) > 5 else None
    if os.geteuid() != 0:
        sys.exit("proc_observer: needs root in the initial namespaces (the proc connector)")
    def stop(number, frame):
        raise Stop()
    if mode == "ignores-stop":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGINT, stop)
        signal.signal(signal.SIGTERM, stop)
    try:
        sock = subscribe()
    except OSError as error:
        sys.exit("proc_observer: the proc connector refused: %s (needs root in the initial namespaces)" % error)
    if mode == "never-ready":
        signal.pause()
        return
    if mode == "forks-and-leaves" and os.fork() != 0:
        say_ready(ready)
        os._exit(0)
    say_ready(ready)
    if mode == "exits-early":
        sys.exit(0)
    observer = Observer(mode, subject, tag)
    try:
        while True:
            read_into(sock, observer)
    except Ends:
        observer.write(events)
        sys.exit(3)
    except Stop:
        if mode == "no-flush":
            os._exit(0)
        observer.stopped = True
    # What came before the stop and is still queued is the runs' last events;
    # a further SIGINT or SIGTERM waits for them to be written.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    read_marks(sock, observer, mark_each_processor())
    sock.setblocking(False)
    try:
        while True:
            read_into(sock, observer)
    except (BlockingIOError, Stop):
        pass
    observer.write(events)


if __name__ == "__main__":
    main()
