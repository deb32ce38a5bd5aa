// SPDX-License-Identifier: MIT
// quarn-shapes: the kit's second subject, for the states of a multi-threaded
// process at an exec that quarn-exec never reaches: its main thread already
// ended, its siblings busy, a worker's exit_group, two workers' execs at
// once. It starts like quarn-exec (the same trace lines, readiness signal and
// commands), and then takes the shape SHAPE names. quarn-shapes(1).
//
// As an exec'd image (-k reuse) it makes the one state after an exec that a
// tracer can confuse with the state before it: in a pid namespace of its
// own, a child that gets the thread id of a worker the exec ended.
//
// C library only, like quarn-exec and the probe: every line is formatted on
// the stack and written with one write(2), which the handlers can call too.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// The shapes, by the name -k takes.
enum class shape { zombie, busy, exit, race, reuse };

struct shape_name {
  const char* name;
  shape value;
  int least_workers;  // the workers the shape needs
};

constexpr shape_name shape_names[] = {
    {"zombie", shape::zombie, 1},
    {"busy", shape::busy, 4},
    {"exit", shape::exit, 1},
    {"race", shape::race, 2},
    {"reuse", shape::reuse, 0},
};

// The status a worker's exit_group ends the process with in the exit shape.
constexpr int exit_shape_status = 77;

// What the command line set; written by main before any other thread.
shape chosen = shape::zombie;
int nr_threads = 0;
const char* exec_path = nullptr;
char** exec_argv = nullptr;

// The workers' thread ids, in creation order; the last is the relay target.
pid_t workers[64];

// The gate the two racing workers wait behind; 1 once it is open.
int race_gate = 0;

// Writes "PID.TID: MESSAGE\n" in one write(2); safe in a handler.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  const int saved = errno;
  char line[512];
  int used = snprintf(line, sizeof line, "%d.%d: ", getpid(), gettid());
  va_list args;
  va_start(args, format);
  const int more =
      vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1,
                format, args);
  va_end(args);
  used += more < 0 ? 0 : more;
  if (used > static_cast<int>(sizeof line) - 1)
    used = static_cast<int>(sizeof line) - 1;
  line[used++] = '\n';
  // A short or failed write loses the line, which the master then reports
  // as missing: nothing here could say more.
  if (write(STDOUT_FILENO, line, static_cast<size_t>(used)) != used) {
  }
  errno = saved;
}

// Reports "WHAT: <ERROR's text>" on standard error and aborts: the master
// sees SIGABRT and the report.
[[noreturn]] void die_with(const char* what, int error) {
  char line[256];
  const int n = snprintf(line, sizeof line, "%s: %s\n", what, strerror(error));
  if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) != n) {
    // Nowhere left to say it: the abort below still does.
  }
  abort();
}

// die_with() errno, for a call that sets it.
[[noreturn]] void die(const char* what) { die_with(what, errno); }

// die_with() the RESULT of pthread call WHAT unless it is 0: the pthread
// calls return their error number and leave errno as it was.
void check_thread_call(const char* what, int result) {
  if (result != 0) die_with(what, result);
}

// Ends with status 2 and the usage text.
[[noreturn]] void usage(const char* why) {
  (void)fprintf(stderr,
                "quarn-shapes: %s\nusage: quarn-shapes -k SHAPE [-c COUNT] "
                "[-m MASTER] [-s SIGNAL] PROGRAM [ARGS...]\nshapes: zombie "
                "busy exit race reuse\n",
                why);
  exit(2);
}

// A decimal number from the command line, or the usage text.
int number(const char* text, int least) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < least ||
      value > 1 << 22)
    usage("a number is out of range");
  return static_cast<int>(value);
}

// The futex word WORD: waits while it holds 0, or wakes all its waiters.
void gate_wait(int* word) {
  while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == 0)
    if (syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, nullptr) != 0 &&
        errno != EAGAIN && errno != EINTR)
      die("futex");
}
void gate_open(int* word) {
  __atomic_store_n(word, 1, __ATOMIC_RELEASE);
  if (syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1 << 30) < 0) die("futex");
}

// Execs PROGRAM from the calling thread; its line first, so that the master
// knows which thread it was. Only a failed execve returns.
[[noreturn]] void exec_program() {
  trace("exec %s", exec_path);
  execve(exec_path, exec_argv, environ);
  die("execve");
}

// SIGINT: the shape's action, in the thread that takes it.
void command_handler(int /*signal*/) {
  switch (chosen) {
    case shape::exit:
      trace("exit_group %d", exit_shape_status);
      syscall(SYS_exit_group, exit_shape_status);
      die("exit_group");
    case shape::race:
      trace("open gate for 2 workers");
      gate_open(&race_gate);
      return;
    case shape::zombie:
    case shape::busy:
    case shape::reuse:
      exec_program();
  }
}

// SIGUSR1: relays SIGINT to the last worker, as quarn-exec does; in that
// worker itself the SIGINT handler runs nested in this one.
void relay_handler(int /*signal*/) {
  const int saved = errno;
  const pid_t target = workers[nr_threads - 1];
  trace("random %d", target);
  if (syscall(SYS_tgkill, getpid(), target, SIGINT) != 0) die("tgkill");
  errno = saved;
}

// Waits for signals for ever, as an idle quarn-exec thread does.
[[noreturn]] void idle() {
  sigset_t none;
  sigemptyset(&none);
  for (;;) (void)sigsuspend(&none);
}

// The busy shape's descriptors: a pipe no one writes to, and a file locked
// by the main thread that a worker's second open of it waits to lock.
int pipe_ends[2] = {-1, -1};
int locked_fd = -1;
int waiting_fd = -1;

// Opens the pipe and the locked file; all close at the exec, and the file
// has no name left once both are open.
void prepare_busy() {
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) die("pipe2");
  char path[] = "/tmp/quarn-shapes-lock-XXXXXX";
  locked_fd = mkostemp(path, O_CLOEXEC);
  if (locked_fd < 0) die("mkostemp /tmp/quarn-shapes-lock-XXXXXX");
  // A second open file description of the same file: flock(2) locks are
  // per description, so this one waits for the main thread's.
  waiting_fd = open(path, O_RDWR | O_CLOEXEC);
  if (waiting_fd < 0) die("open");
  if (unlink(path) != 0) die("unlink");
  if (flock(locked_fd, LOCK_EX) != 0) die("flock");
}

// What the busy shape's worker INDEX (0 to 3) is about to do, as its line
// says before it meets the main thread, so the lines come in order.
const char* busy_line(int index) {
  static const char* const lines[] = {"spinning", "calling read",
                                      "calling nanosleep", "calling flock"};
  return lines[index];
}

// The busy shape's worker INDEX (0 to 3): does what its line said, for ever.
[[noreturn]] void be_busy(int index) {
  char byte;
  timespec day{86400, 0};
  volatile unsigned long turns = 0;
  for (;;) {
    if (index == 0) {
      turns = turns + 1;  // in user space, no system call
    } else if (index == 1) {
      if (read(pipe_ends[0], &byte, 1) < 0 && errno != EINTR) die("read");
    } else if (index == 2) {
      (void)nanosleep(&day, nullptr);
    } else if (flock(waiting_fd, LOCK_EX) != 0 && errno != EINTR) {
      die("flock");  // got only once the main thread's lock goes at the exec
    }
  }
}

// The worker start: the main thread waits on it between two workers, so
// that the "created" lines come in order.
pthread_barrier_t start_barrier;

// A worker: its "created" line and id, then what its shape has it do.
void* worker(void* index_pointer) {
  const int index = static_cast<int>(reinterpret_cast<long>(index_pointer));
  trace("created");
  workers[index] = gettid();
  const bool busy = chosen == shape::busy && index < 4;
  if (busy) trace("%s", busy_line(index));
  (void)pthread_barrier_wait(&start_barrier);
  if (busy) be_busy(index);
  if (chosen == shape::race && index >= nr_threads - 2) {
    gate_wait(&race_gate);
    exec_program();
  }
  idle();
}

// Creates the workers one at a time, each met at the barrier before the
// next; a busy worker writes its line before it meets it.
void create_workers() {
  check_thread_call("pthread_barrier_init", pthread_barrier_init(&start_barrier, nullptr, 2));
  // 64 KiB, or the thread minimum where that is larger (128 KiB on aarch64
  // and ppc64le with their 64 KiB pages), which a smaller size is refused.
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  const size_t stack = least > 65536 ? static_cast<size_t>(least) : 65536;
  pthread_attr_t attributes;
  check_thread_call("pthread_attr_init", pthread_attr_init(&attributes));
  check_thread_call("pthread_attr_setstacksize",
                    pthread_attr_setstacksize(&attributes, stack));
  check_thread_call("pthread_attr_setdetachstate",
                    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED));
  for (long i = 0; i < nr_threads; ++i) {
    pthread_t thread;
    check_thread_call("pthread_create",
                      pthread_create(&thread, &attributes, worker, reinterpret_cast<void*>(i)));
    (void)pthread_barrier_wait(&start_barrier);
  }
}

// Installs the two commands' handlers: no SA_RESTART, nothing else blocked.
void install_handlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = command_handler;
  if (sigaction(SIGINT, &action, nullptr) != 0) die("sigaction");
  action.sa_handler = relay_handler;
  if (sigaction(SIGUSR1, &action, nullptr) != 0) die("sigaction");
}

// The file that holds the last id given in the caller's pid namespace, and
// sets the one before the next.
constexpr const char* last_pid_file = "/proc/sys/kernel/ns_last_pid";

// The last id given in the caller's pid namespace.
pid_t last_pid() {
  const int fd = open(last_pid_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open /proc/sys/kernel/ns_last_pid");
  char text[32];
  const ssize_t got = read(fd, text, sizeof text - 1);
  if (got <= 0) die("read /proc/sys/kernel/ns_last_pid");
  close(fd);
  text[got] = '\0';
  return static_cast<pid_t>(strtol(text, nullptr, 10));
}

// Sets the last id given in the caller's pid namespace to ID, so that the
// next process made there gets ID + 1 if it is free.
void set_last_pid(pid_t id) {
  const int fd = open(last_pid_file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) die("open /proc/sys/kernel/ns_last_pid for writing");
  char text[32];
  const int n = snprintf(text, sizeof text, "%d", id);
  if (write(fd, text, static_cast<size_t>(n)) != n)
    die("write /proc/sys/kernel/ns_last_pid");
  close(fd);
}

// The reuse image: the last id its namespace gave is the worker whose exec
// made this image (quarn-exec's last worker, none made since): the id is
// set back by one and a child made, which gets that id and execs PROGRAM;
// the image waits for it and ends with its status.
[[noreturn]] void reuse_id() {
  const pid_t freed = last_pid();
  trace("ns_last_pid = %d", freed);
  set_last_pid(freed - 1);
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) exec_program();
  trace("forked %d", child);
  int status = 0;
  while (waitpid(child, &status, 0) != child)
    if (errno != EINTR) die("waitpid");
  // An ended child's signal is no status of this image's: as the namespace's
  // init it would ignore the signal raised at itself.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status);
  trace("reaped %d status %d", child, code);
  exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // The command line, as quarn-exec's, with the shape (-k) instead of -t.
  const char* shape_text = nullptr;
  pid_t master_pid = 0;
  int master_sig = 0;
  int option;
  while ((option = getopt(argc, argv, "+k:c:m:s:")) != -1) {
    if (option == 'k') shape_text = optarg;
    else if (option == 'c') nr_threads = number(optarg, 0);
    else if (option == 'm') master_pid = number(optarg, 1);
    else if (option == 's') master_sig = number(optarg, 1);
    else usage("unknown option");
  }
  if (shape_text == nullptr) usage("-k SHAPE is required");
  if (optind >= argc) usage("PROGRAM is required");
  bool known = false;
  for (const shape_name& entry : shape_names)
    if (strcmp(entry.name, shape_text) == 0) {
      chosen = entry.value;
      known = true;
      if (nr_threads < entry.least_workers) usage("too few workers (-c)");
    }
  if (!known) usage("unknown shape");
  if (nr_threads > static_cast<int>(sizeof workers / sizeof workers[0]))
    usage("too many workers (-c)");
  exec_path = argv[optind];
  exec_argv = argv + optind;
  // An exec'd image, not a subject: no start-up of its own.
  if (chosen == shape::reuse) reuse_id();

  // The configuration lines, then the workers and the handlers.
  trace("nr_threads = %d", nr_threads);
  trace("master pid = %d", master_pid);
  trace("master sig = %d", master_sig);
  trace("shape = %s", shape_text);
  trace("exec exe = %s", exec_path);
  if (chosen == shape::busy) prepare_busy();
  trace("creating %d threads", nr_threads);
  create_workers();
  install_handlers();

  // Ready: the signal to the master, then the main thread's end or wait.
  trace("send sig %d to pid %d", master_sig, master_pid);
  // To the master's thread, as quarn-exec sends it. A master the kernel
  // cannot reach (outside this process's pid namespace) has the line above
  // instead, as quarn-exec's has: a refusal passes silently.
  if (master_pid > 0) (void)syscall(SYS_tkill, master_pid, master_sig);
  if (chosen == shape::zombie) {
    trace("calling pthread_exit");
    pthread_exit(nullptr);
  }
  trace("calling sigsuspend");
  idle();
}
