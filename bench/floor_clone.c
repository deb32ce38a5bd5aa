// SPDX-License-Identifier: MIT
/* The raw-clone floor: the least that makes the same threads, trace lines,
 * readiness and exec as quarn-exec, with no thread library in the way. Each
 * worker is a clone() of the main thread on a 16384-byte stack carved from
 * one mapping made for all of them (no guard pages, no thread descriptor, no
 * TLS of its own), the hand-off to the main thread is one futex word, and
 * every trace line is formatted by hand and written with one write(2).
 *
 * Per worker that leaves the clone, the "created" write, the futex wake, the
 * main thread's futex wait (none when the worker was quicker) and the
 * worker's park: what any implementation that makes a kernel thread and
 * hears back from it pays. It is a floor, not a program: a worker shares the
 * main thread's TLS, so it calls nothing of the C library that keeps state
 * there (stdio, malloc, errno that anyone reads), and a line longer than its
 * buffer is cut short. Same command line, same lines, same handlers as the
 * other floors and the program. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "floor_options.h"

enum { stack_size = 16384, line_room = 512 };

static const char *exec_exe;
static char **exec_argv;
static char **exec_envp;

static pid_t process_id;        /* read once, by main */
static atomic_int random_tid;   /* the relay target: the last worker */
static pid_t new_tid;           /* the kernel writes each new worker's id here */
static atomic_int arrived;      /* the hand-off: 1 once the worker has spoken */
static atomic_int parked;       /* never changes: the workers wait on it */

/* One line being built: "PID.TID: " then the message and a newline. */
struct line {
  char text[line_room];
  size_t length;
};

/* Appends TEXT, as much as fits (one byte is kept for the newline). */
static void add_text(struct line *line, const char *text) {
  size_t rest = strlen(text);
  size_t room = sizeof line->text - 1 - line->length;
  if (rest > room) rest = room;
  memcpy(line->text + line->length, text, rest);
  line->length += rest;
}

/* Appends VALUE in decimal. */
static void add_number(struct line *line, long value) {
  char digits[24];
  char *at = digits + sizeof digits;
  unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
  *--at = '\0';
  do {
    *--at = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  add_text(line, at);
}

/* Starts a line of thread TID. */
static void begin(struct line *line, pid_t tid) {
  line->length = 0;
  add_number(line, process_id);
  add_text(line, ".");
  add_number(line, tid);
  add_text(line, ": ");
}

/* Ends the line and writes it with one system call; a lost line is lost. */
static void put(struct line *line) {
  line->text[line->length++] = '\n';
  (void)syscall(SYS_write, STDOUT_FILENO, line->text, line->length);
}

/* A line whose message is TEXT alone. */
static void trace_text(pid_t tid, const char *text) {
  struct line line;
  begin(&line, tid);
  add_text(&line, text);
  put(&line);
}

/* A line whose message is TEXT followed by VALUE. */
static void trace_number(pid_t tid, const char *text, long value) {
  struct line line;
  begin(&line, tid);
  add_text(&line, text);
  add_number(&line, value);
  put(&line);
}

/* "LABEL: text" on standard error and an abort, as the program reports. */
static _Noreturn void fail(const char *label, int error) {
  struct line report = {.length = 0};
  add_text(&report, label);
  add_text(&report, ": ");
  add_text(&report, strerror(error));
  report.text[report.length++] = '\n';
  (void)syscall(SYS_write, STDERR_FILENO, report.text, report.length);
  abort();
}

static int futex(atomic_int *word, int operation, int value) {
  return (int)syscall(SYS_futex, word, operation, value, NULL, NULL, 0);
}

/* SIGINT: exec the target from inside the handler, in whichever thread. */
static void exec_handler(int signal) {
  (void)signal;
  struct line line;
  begin(&line, (pid_t)syscall(SYS_gettid));
  add_text(&line, "exec ");
  add_text(&line, exec_exe);
  put(&line);
  (void)syscall(SYS_execve, exec_exe, exec_argv, exec_envp);
  fail("execve", errno);
}

/* SIGUSR1: relay SIGINT to the last worker created. */
static void random_handler(int signal) {
  (void)signal;
  int saved_errno = errno;
  pid_t target = atomic_load(&random_tid);
  trace_number((pid_t)syscall(SYS_gettid), "random ", target);
  if (syscall(SYS_tkill, target, SIGINT) < 0) fail("tkill", errno);
  errno = saved_errno;
}

/* A worker: speak, register, hand back to main, park for ever. A handler
 * that interrupts the park returns into the loop. */
static int op_block(void *unused) {
  (void)unused;
  pid_t self = new_tid;  /* written by the kernel before this thread ran */
  trace_text(self, "created");
  atomic_store(&random_tid, self);
  atomic_store(&arrived, 1);
  (void)futex(&arrived, FUTEX_WAKE_PRIVATE, 1);
  for (;;) (void)futex(&parked, FUTEX_WAIT_PRIVATE, 0);
  return 0;
}

/* Creates NR_THREADS workers one at a time, each heard from before the next.
 * The main thread sleeps only while ARRIVED is still 0: FUTEX_WAIT compares
 * and sleeps atomically, and the worker stores 1 before it wakes, so a wake
 * that comes before the wait leaves nothing to wait for. */
static void create_workers(int nr_threads) {
  if (nr_threads <= 0) return;
  size_t bytes = (size_t)nr_threads * stack_size;
  char *stacks = mmap(NULL, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stacks == MAP_FAILED) fail("mmap", errno);
  const int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                    CLONE_SYSVSEM | CLONE_PARENT_SETTID;
  for (int i = 0; i < nr_threads; ++i) {
    atomic_store(&arrived, 0);
    char *top = stacks + (size_t)(i + 1) * stack_size;
    if (clone(op_block, top, flags, NULL, &new_tid) < 0) fail("clone", errno);
    while (atomic_load(&arrived) == 0) (void)futex(&arrived, FUTEX_WAIT_PRIVATE, 0);
  }
}

/* The start-up sequence and the endless wait. */
static _Noreturn void run_start_up(int nr_threads, int master_pid, int master_sig,
                                   int timeout) {
  (void)alarm((unsigned)timeout);
  sigset_t operations;
  sigemptyset(&operations);
  sigaddset(&operations, SIGINT);
  sigaddset(&operations, SIGUSR1);
  (void)sigprocmask(SIG_UNBLOCK, &operations, NULL);

  struct line line;
  begin(&line, process_id);
  add_text(&line, "creating ");
  add_number(&line, nr_threads);
  add_text(&line, " threads");
  put(&line);
  create_workers(nr_threads);

  struct sigaction action = {.sa_handler = exec_handler};
  (void)sigaction(SIGINT, &action, NULL);
  action.sa_handler = random_handler;
  (void)sigaction(SIGUSR1, &action, NULL);

  begin(&line, process_id);
  add_text(&line, "send sig ");
  add_number(&line, master_sig);
  add_text(&line, " to pid ");
  add_number(&line, master_pid);
  put(&line);
  (void)syscall(SYS_tkill, master_pid, master_sig);
  for (;;) {
    trace_text(process_id, "calling sigsuspend");
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    (void)sigsuspend(&nothing_blocked);
  }
}

/* Options, the exec target, the configuration lines, the start-up. */
int main(int argc, char **argv, char **envp) {
  struct floor_options o;
  if (read_floor_options(argc, argv, &o) != 0) return 1;
  exec_exe = o.exec_exe;
  exec_argv = o.exec_argv;
  exec_envp = envp;
  process_id = getpid();

  trace_number(process_id, "nr_threads = ", o.nr_threads);
  trace_number(process_id, "master pid = ", o.master_pid);
  trace_number(process_id, "master sig = ", o.master_sig);
  trace_number(process_id, "timeout = ", o.timeout);
  struct line line;
  begin(&line, process_id);
  add_text(&line, "exec exe = ");
  add_text(&line, exec_exe);
  put(&line);
  run_start_up(o.nr_threads, o.master_pid, o.master_sig, o.timeout);
}
