# SPDX-License-Identifier: MIT
"""A master for quarn-exec in Python, as a pytest fixture and a test.

The fixture starts quarn-exec with two workers on a pseudo-terminal and
hands it over once its readiness signal has arrived; the test has a worker
issue the exec with SIGUSR1 and checks the new image: the same process id,
SIGINT blocked, exit status 0.

    QUARN_EXEC=build/default/bin/quarn-exec pytest-3 examples/test_master.py
"""
import os
import re
import select
import signal
import threading
import time
import tty

import pytest

QUARN_EXEC = os.environ.get("QUARN_EXEC", "/usr/bin/quarn-exec")
# No name of its own in Python: signal.Signals(36) is a ValueError.
READINESS = signal.SIGRTMIN + 2
DEADLINE = 10  # seconds for every wait; also the subject's alarm (-t)
NEW_IMAGE = ["/bin/grep", "-E", "^(Pid|SigBlk):", "/proc/self/status"]
TRACE_LINE = re.compile(r"(\d+)\.(\d+): (.*)")


class Subject:
    """A started quarn-exec: its process id and its terminal's lines."""

    def __init__(self, args):
        # Raw, or the terminal ends every line in \r\n.
        self._terminal, other_end = os.openpty()
        tty.setraw(other_end)
        # posix_spawn, not subprocess.Popen: Popen would pass the readiness
        # signal on blocked, to the subject and so to the new image.
        self.pid = os.posix_spawn(
            QUARN_EXEC, ["quarn-exec", *args], os.environ,
            file_actions=[(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                          (os.POSIX_SPAWN_DUP2, other_end, 1)],
            setsigmask=(),
            setsigdef=signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP})
        os.close(other_end)
        self._pidfd = os.pidfd_open(self.pid)
        self._pending = b""
        self.status = None

    def lines(self, until):
        """Yields each line of output until it ends or time is up."""
        while True:
            if b"\n" in self._pending:
                line, self._pending = self._pending.split(b"\n", 1)
                yield line.decode()
                continue
            ready, _, _ = select.select([self._terminal], [], [], until - time.monotonic())
            if not ready:
                return
            try:
                data = os.read(self._terminal, 4096)
            except OSError:  # EIO: every image has closed the terminal
                data = b""
            if not data:
                if self._pending:
                    yield self._pending.decode()
                return
            self._pending += data

    def wait(self, until):
        """Reaps the process: its exit code (negative: the signal), or None."""
        ready, _, _ = select.select([self._pidfd], [], [], until - time.monotonic())
        if ready:
            self.status = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return self.status

    def close(self):
        """Kills and reaps the process unless reaped, and closes its files."""
        if self.status is None:
            signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self._pidfd)
        os.close(self._terminal)


@pytest.fixture
def subject():
    """quarn-exec -c 2, started and ready: its readiness signal taken."""
    # Blocked, the readiness signal waits for sigtimedwait; unblocked, its
    # default action would end this process.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {READINESS})
    started = Subject(["-c", "2", "-m", str(threading.get_native_id()),
                       "-s", str(int(READINESS)), "-t", str(DEADLINE), *NEW_IMAGE])
    try:
        until = time.monotonic() + DEADLINE
        while True:
            info = signal.sigtimedwait({READINESS}, max(0, until - time.monotonic()))
            assert info is not None, "no readiness signal within the deadline"
            if info.si_pid == started.pid:  # another sender's is dropped
                break
        yield started
    finally:
        started.close()
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def test_a_worker_issues_the_exec(subject):
    until = time.monotonic() + DEADLINE
    lines = subject.lines(until)
    # Start-up is over at the first "calling sigsuspend", written before the
    # readiness signal; the workers' "created" lines come in creation order.
    workers = []
    for line in lines:
        pid, tid, message = TRACE_LINE.fullmatch(line).groups()
        assert int(pid) == subject.pid
        if message == "created":
            workers.append(int(tid))
        if message == "calling sigsuspend":
            break
    assert len(workers) == 2

    os.kill(subject.pid, signal.SIGUSR1)

    # Whole messages: "exec /bin/grep", never a prefix, since the
    # configuration line "exec exe = /bin/grep" begins with "exec " too.
    exec_by = None
    image = {}
    for line in lines:
        trace = TRACE_LINE.fullmatch(line)
        if trace and trace[3] == "exec " + NEW_IMAGE[0]:
            exec_by = int(trace[2])
        elif not trace:
            field, value = line.split(":\t")
            image[field] = value
    assert exec_by == workers[-1], "the exec was not issued by the last worker"
    assert subject.wait(until) == 0  # quarn-exec never exits with 0 by itself
    assert int(image["Pid"]) == subject.pid
    # SIGINT, held while its handler ran; SIGUSR1 too if the last worker took
    # the SIGUSR1 itself and its exec ran nested in the relay.
    assert int(image["SigBlk"], 16) in (1 << (signal.SIGINT - 1),
                                        1 << (signal.SIGINT - 1) | 1 << (signal.SIGUSR1 - 1))
