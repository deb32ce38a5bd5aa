// SPDX-License-Identifier: MIT
/* The calls floor: the system and library calls quarn-exec has to make, in
 * its order, with nothing else, in plain C. Same command line, same trace
 * lines through stdio, same workers on 16384-byte stacks, same handlers, so
 * that quarn-exec measured against it shows only what its own code adds.
 * Unlike the program, trace does not hold SIGINT and SIGUSR1 while it runs:
 * that is the program's way of making the handlers safe, not a call every
 * implementation has to make, and the benchmark never signals a thread
 * inside trace (it waits for readiness first). */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "floor_options.h"

static const char *exec_exe;
static char **exec_argv;
static char **exec_envp;

static atomic_int random_tid;
static pthread_attr_t worker_attr;
static pthread_barrier_t start_barrier;
static pthread_mutex_t park_lock = PTHREAD_MUTEX_INITIALIZER;

/* "LABEL: text" on standard error and an abort, as the program reports. */
static _Noreturn void fail(const char *label, int error) {
  errno = error;
  perror(label);
  abort();
}

/* Aborts with LABEL when a thread call returned an error number. */
static void check(const char *label, int result) {
  if (result != 0) fail(label, result);
}

/* One trace line, "PID.TID: MESSAGE", in one stdio call. Built with
 * QUARN_FLOOR_MASKED (as quarn-floor-calls-masked), it holds SIGINT and
 * SIGUSR1 around the line as quarn-exec does, so that the cost of that
 * masking alone can be measured against the floor. */
static void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void trace(const char *format, ...) {
#ifdef QUARN_FLOOR_MASKED
  sigset_t held, previous;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &held, &previous); /* valid operands: no failure */
#endif
  char *message = NULL;
  va_list arguments;
  va_start(arguments, format);
  int length = vasprintf(&message, format, arguments);
  va_end(arguments);
  if (length < 0) fail("vasprintf", errno);
  printf("%d.%d: %s\n", getpid(), gettid(), message);
  free(message);
#ifdef QUARN_FLOOR_MASKED
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
#endif
}

/* The thread-directed signal, through the raw system call as the program. */
static int tkill(pid_t tid, int signal) {
  return (int)syscall(SYS_tkill, tid, signal);
}

/* SIGINT: exec the target from inside the handler. */
static void exec_handler(int signal) {
  (void)signal;
  trace("exec %s", exec_exe);
  execve(exec_exe, exec_argv, exec_envp);
  fail("execve", errno);
}

/* SIGUSR1: relay SIGINT to the last worker created. */
static void random_handler(int signal) {
  (void)signal;
  int saved_errno = errno;
  pid_t target = atomic_load(&random_tid);
  trace("random %d", target);
  if (tkill(target, SIGINT) < 0) fail("tkill", errno);
  errno = saved_errno;
}

/* A worker: trace, register, detach, meet main, park for ever. */
static void *op_block(void *unused) {
  (void)unused;
  trace("created");
  atomic_store(&random_tid, gettid());
  check("pthread_detach", pthread_detach(pthread_self()));
  (void)pthread_barrier_wait(&start_barrier);
  check("pthread_mutex_lock", pthread_mutex_lock(&park_lock));
  return NULL;
}

/* The start-up sequence and the endless wait. */
static _Noreturn void run_start_up(int nr_threads, int master_pid,
                                   int master_sig, int timeout) {
  (void)alarm((unsigned)timeout);
  check("pthread_attr_init", pthread_attr_init(&worker_attr));
  check("pthread_attr_setstacksize",
        pthread_attr_setstacksize(&worker_attr, 16384));
  check("pthread_barrier_init",
        pthread_barrier_init(&start_barrier, NULL, 2));
  check("pthread_mutex_lock", pthread_mutex_lock(&park_lock));

  sigset_t operations;
  sigemptyset(&operations);
  sigaddset(&operations, SIGINT);
  sigaddset(&operations, SIGUSR1);
  (void)sigprocmask(SIG_UNBLOCK, &operations, NULL);

  trace("creating %d threads", nr_threads);
  for (int i = 0; i < nr_threads; ++i) {
    pthread_t worker;
    check("pthread_create",
          pthread_create(&worker, &worker_attr, op_block, NULL));
    (void)pthread_barrier_wait(&start_barrier);
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  (void)sigset(SIGINT, exec_handler);
  (void)sigset(SIGUSR1, random_handler);
#pragma GCC diagnostic pop

  trace("send sig %d to pid %d", master_sig, master_pid);
  (void)tkill(master_pid, master_sig);
  for (;;) {
    trace("calling sigsuspend");
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    (void)sigsuspend(&nothing_blocked);
  }
}

/* Options, the exec target, the five configuration lines, the start-up. */
int main(int argc, char **argv, char **envp) {
  struct floor_options o;
  if (read_floor_options(argc, argv, &o) != 0) {
    if (argc >= 1 && optind >= argc)
      fputs("Usage: quarn-floor-calls [OPTION] PROGRAM ARGS ...\n", stdout);
    return 1;
  }
  exec_exe = o.exec_exe;
  exec_argv = o.exec_argv;
  exec_envp = envp;

  trace("nr_threads = %d", o.nr_threads);
  trace("master pid = %d", o.master_pid);
  trace("master sig = %d", o.master_sig);
  trace("timeout = %d", o.timeout);
  trace("exec exe = %s", exec_exe);
  run_start_up(o.nr_threads, o.master_pid, o.master_sig, o.timeout);
}
