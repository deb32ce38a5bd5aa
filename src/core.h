// SPDX-License-Identifier: MIT
// The thread and signal core: the exec target it runs, the start-up sequence
// and the two signal handlers.
#pragma once

// The exec target, written once by main before any other thread exists and
// only read afterwards (by exec_handler, in whichever thread takes SIGINT).
// Exported under these names so that debuggers and tracers can find them.
extern "C" {
extern const char* exec_exe;  // path handed to execve: -e EXE, else PROGRAM
extern char** exec_argv;      // PROGRAM and its arguments, null-terminated
extern char** exec_envp;      // the environment exactly as main received it

// SIGINT: the receiving thread traces "exec PATH" and replaces the process
// image with the exec target; aborts with an "execve" report if that fails.
[[noreturn]] void exec_handler(int signal);

// SIGUSR1: the receiving thread traces "random TID" and sends SIGINT to the
// most recently created worker; aborts with a "tkill" report if that fails.
void random_handler(int signal);
}

// Arms the alarm, creates NR_THREADS parked workers, installs the handlers,
// sends MASTER_SIG to thread MASTER_PID and then waits for signals for ever.
[[noreturn]] void run_start_up(int nr_threads, int master_pid, int master_sig,
                               int timeout);
