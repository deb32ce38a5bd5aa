// SPDX-License-Identifier: MIT
/* The process floor: the least a subject can do and still be measured the
 * way quarn-exec is. It reads -m MASTER and -s SIGNAL from the same command
 * line, sends the readiness signal, waits for SIGINT or SIGUSR1 and then
 * execs PROGRAM with its arguments. No threads, no stdio, no handlers: what
 * it costs is the cost of starting (and exec'ing) any dynamically linked
 * process. -c, -t and -e are accepted and ignored. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The first operand: options come in pairs ("-x VALUE") up to PROGRAM, as
 * the driver writes them; MASTER and SIGNAL are picked out on the way. */
static int find_program(int argc, char **argv, long *master, long *signal) {
  int at = 1;
  while (at + 1 < argc && argv[at][0] == '-' && argv[at][1] != '\0') {
    if (argv[at][1] == 'm') *master = strtol(argv[at + 1], NULL, 10);
    if (argv[at][1] == 's') *signal = strtol(argv[at + 1], NULL, 10);
    at += 2;
  }
  return at;
}

/* Readiness, one wait, one exec: blocking the two signals first lets the
 * wait take them without a handler, so nothing is installed. */
int main(int argc, char **argv, char **envp) {
  long master = 0, signal = 0;
  int program = find_program(argc, argv, &master, &signal);
  if (program >= argc) return 1;

  sigset_t operations;
  sigemptyset(&operations);
  sigaddset(&operations, SIGINT);
  sigaddset(&operations, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &operations, NULL) != 0) abort();

  /* The master may be gone: as in the program, a refused send passes. */
  (void)syscall(SYS_tkill, (pid_t)master, (int)signal);

  /* Bounded: every pass either takes one of the two signals and execs, or
   * was interrupted; a wait that keeps failing ends the process. */
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (sigwaitinfo(&operations, NULL) < 0) continue;
    execve(argv[program], &argv[program], envp);
    abort(); /* the driver sees the abort as a failed run */
  }
  return 2;
}
