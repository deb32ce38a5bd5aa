// SPDX-License-Identifier: MIT
// Diagnostics: the trace line, the two failure exits and the thread-level
// system calls that the rest of the program is built on.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>  // gettid: glibc's own wrapper of the system call serves

// Writes one line "PID.TID: MESSAGE\n" to standard output, the message
// formatted from FORMAT; safe to call from the program's signal handlers.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The two signals that carry the program's operations, SIGINT (exec) and
// SIGUSR1 (relay), whose handlers trace and may end in a failure exit.
sigset_t operation_signals();

// From this call on, trace holds SIGINT and SIGUSR1 off while it writes, as
// their handlers trace too; call it just before those handlers are installed.
// Until then no handler of the program can run, and a line costs no more than
// the write itself.
void guard_trace_against_handlers();

// Reports "LABEL: <text for errno>\n" on standard error, then aborts.
[[noreturn]] void abort_with_error(const char* label);

// Does nothing when RESULT is 0; otherwise RESULT is an error number returned
// by a thread call: reports "LABEL: <text for RESULT>\n" and aborts.
void check_thread_call(const char* label, int result);

// Sends SIGNAL to the one thread TID (signal 0 only tests that it exists);
// 0 on success, -1 with errno set on failure.
int tkill(pid_t tid, int signal);
