#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""no_ptrace.py COMMAND...: runs COMMAND where ptrace is refused, as in a
container without CAP_SYS_PTRACE whose seccomp profile denies it: a seccomp
filter makes every ptrace call of COMMAND and of all it starts fail with
EPERM (the 64-bit call: 32-bit programs keep theirs). Fails, naming the
machine, where ptrace's number there is not known."""
import ctypes
import os
import platform
import struct
import sys

# ptrace's system-call number on the machines the suite runs on.
PTRACE = {"x86_64": 101, "aarch64": 117}
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
# The classic BPF words a filter is made of, and what it returns.
LOAD_NUMBER, JUMP_IF_EQUAL, RETURN = 0x20, 0x15, 0x06
FAIL_WITH_EPERM, ALLOW = 0x00050000 | 1, 0x7fff0000


def instruction(code, if_true, if_false, value):
    """One struct sock_filter."""
    return struct.pack("HBBI", code, if_true, if_false, value)


class program(ctypes.Structure):
    """struct sock_fprog."""
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def refuse_ptrace():
    """Installs the filter on this process, for all it starts."""
    number = PTRACE.get(platform.machine())
    if number is None:
        sys.exit(f"no_ptrace.py: ptrace's number on {platform.machine()} is not known")
    words = ctypes.create_string_buffer(b"".join([
        instruction(LOAD_NUMBER, 0, 0, 0),  # the system call's number
        instruction(JUMP_IF_EQUAL, 0, 1, number),
        instruction(RETURN, 0, 0, FAIL_WITH_EPERM),
        instruction(RETURN, 0, 0, ALLOW)]))
    filter_program = program(4, ctypes.cast(words, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(filter_program), 0, 0) != 0:
        sys.exit("no_ptrace.py: prctl: " + os.strerror(ctypes.get_errno()))


if len(sys.argv) < 2:
    sys.exit(__doc__)
refuse_ptrace()
os.execvp(sys.argv[1], sys.argv[1:])
