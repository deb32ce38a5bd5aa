// SPDX-License-Identifier: MIT
// The thread and signal core: the start-up sequence, the two signal
// operations, the main thread's wait loop and the parked worker threads.
#include "core.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "diagnostics.h"

extern "C" {
// The exec target that exec_handler runs: main points it into its own
// vectors before any other thread exists.
const char* exec_exe = nullptr;
char** exec_argv = nullptr;
char** exec_envp = nullptr;

void* op_block(void* unused);
}

namespace {

// The stack every worker runs on instead of the platform default, so that
// thousands of them stay cheap: 16384 bytes wherever that is both permitted
// and enough. The manual's PLATFORMS gives the size on each platform.
std::size_t worker_stack_size() {
  // Enough on x86 with the deepest path's two signal frames (its measured use
  // is in docs/figures.md): the kernel's frame size there counts AMX tile
  // state, which a frame holds only for a process that asked for it, and this
  // one never does.
  std::size_t size = 16384;
  // The platform may refuse less than its thread minimum: 131072 bytes on
  // aarch64 and ppc64le glibc.
  long thread_minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (thread_minimum > 0 && static_cast<std::size_t>(thread_minimum) > size)
    size = static_cast<std::size_t>(thread_minimum);
#if !defined(__x86_64__) && !defined(__i386__)
  // The deepest path a master can drive (a worker taking SIGUSR1 itself,
  // exec_handler nested in that handler, a failed execve, its report and the
  // abort) puts two signal frames on the stack, whose size follows the
  // processor's register state: with 2048-bit SVE registers on aarch64 that
  // path needs more than 16384 bytes (docs/figures.md) and would die of
  // SIGSEGV in its guard page instead of reporting. So two frames of the size
  // the kernel reports in AT_MINSIGSTKSZ, else the C library's least signal
  // stack, go on top of what the program itself uses there: descriptor, TLS,
  // handlers, one trace line and the report, measured with the frames taken
  // off and given room to spare here.
  constexpr std::size_t program_use = 12288;
  std::size_t frame = getauxval(AT_MINSIGSTKSZ);
#ifdef _SC_MINSIGSTKSZ
  const long library_frame = sysconf(_SC_MINSIGSTKSZ);  // glibc
#else
  const long library_frame = MINSIGSTKSZ;  // musl: a constant
#endif
  if (library_frame > 0 && static_cast<std::size_t>(library_frame) > frame)
    frame = static_cast<std::size_t>(library_frame);
  // Whole pages, rounded up with a mask: a division here is one that 32-bit
  // Arm would take from libgcc_s.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t deepest =
      (program_use + 2 * frame + page - 1) & ~(page - 1);
  if (deepest > size) size = deepest;
#endif
  return size;
}

// The relay target: each worker stores its own kernel thread id here before
// its rendezvous with the main thread, so once start-up is done it holds the
// most recently created worker, or 0 when there is none. Handlers read it in
// any thread, hence an atomic that needs no lock.
constinit std::atomic<pid_t> random_tid{0};
static_assert(sizeof(pid_t) == 4, "kernel thread ids are 32-bit");
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the relay target is read inside signal handlers");

// Created once by prepare_workers and never destroyed.
pthread_attr_t worker_attr;
pthread_barrier_t start_barrier;  // two parties: main thread and a new worker
pthread_mutex_t park_lock = PTHREAD_MUTEX_INITIALIZER;  // held by main for ever

// Sets up the worker attributes and the start barrier and takes the parking
// lock, so that every worker created later blocks on it.
void prepare_workers() {
  check_thread_call("pthread_attr_init", pthread_attr_init(&worker_attr));
  check_thread_call(
      "pthread_attr_setstacksize",
      pthread_attr_setstacksize(&worker_attr, worker_stack_size()));
  check_thread_call("pthread_barrier_init",
                    pthread_barrier_init(&start_barrier, nullptr, 2));
  check_thread_call("pthread_mutex_lock", pthread_mutex_lock(&park_lock));
}

// Creates NR_THREADS workers one at a time, each met at the start barrier
// before the next is made, so their "created" lines come strictly in order and
// random_tid ends up holding the last one. None for a count of 0 or less.
void create_workers(int nr_threads) {
  for (int i = 0; i < nr_threads; ++i) {
    pthread_t worker;
    check_thread_call("pthread_create",
                      pthread_create(&worker, &worker_attr, op_block, nullptr));
    // One party gets the serial-thread value; neither result is an error.
    (void)pthread_barrier_wait(&start_barrier);
  }
}

}  // namespace

// A worker: registers itself as the relay target, detaches, meets the main
// thread at the barrier and then parks on the lock the main thread never
// releases. It ends only with the process or its image.
void* op_block(void* /*unused*/) {
  trace("created");
  random_tid.store(gettid());
  check_thread_call("pthread_detach", pthread_detach(pthread_self()));
  (void)pthread_barrier_wait(&start_barrier);
  check_thread_call("pthread_mutex_lock", pthread_mutex_lock(&park_lock));
  return nullptr;
}

void exec_handler(int /*signal*/) {
  trace("exec %s", exec_exe);
  // Issued right here, in the thread that took the signal: the new image
  // keeps the process id and starts with this thread's mask, SIGINT held.
  execve(exec_exe, exec_argv, exec_envp);
  abort_with_error("execve");
}

void random_handler(int /*signal*/) {
  int saved_errno = errno;  // the interrupted code may be looking at it
  pid_t target = random_tid.load();
  trace("random %d", target);
  // When this thread is the target, SIGINT is not held here, so exec_handler
  // runs at once, nested in this handler, before tkill even returns.
  if (tkill(target, SIGINT) < 0) abort_with_error("tkill");
  errno = saved_errno;
}

// Start-up as the manual numbers it ("Start-up", steps 2 to 7); main has
// written step 1's configuration lines.
void run_start_up(int nr_threads, int master_pid, int master_sig, int timeout) {
  // 2. The alarm, always: a positive count arms it afresh, 0 cancels one
  //    carried over an exec, a negative one is a count too large to fire.
  (void)alarm(static_cast<unsigned>(timeout));

  // Ahead of step 4: worker attributes, start barrier, parking lock.
  prepare_workers();

  // 3. Unblock both operations; the workers inherit this mask. Until step 5
  //    a signal here still gets the action the process inherited.
  sigset_t operations = operation_signals();
  (void)sigprocmask(SIG_UNBLOCK, &operations, nullptr);

  // 4. The workers, one after the other.
  trace("creating %d threads", nr_threads);
  create_workers(nr_threads);

  // 5. The handlers. From here on they may run in any thread, and every
  //    thread is either in trace (which from now on holds them off) or
  //    waiting. sigset installs without SA_RESTART or SA_RESETHAND and
  //    unblocks the signal, which is the disposition wanted; glibc marks it
  //    deprecated.
  guard_trace_against_handlers();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  (void)sigset(SIGINT, exec_handler);
  (void)sigset(SIGUSR1, random_handler);
#pragma GCC diagnostic pop

  // 6. Tell the master we are ready. The default, signal 0 to id 0, is
  //    refused by the kernel and passes silently.
  trace("send sig %d to pid %d", master_sig, master_pid);
  (void)tkill(master_pid, master_sig);

  // 7. Wait for ever; each handler that runs in this thread ends one wait.
  for (;;) {
    trace("calling sigsuspend");
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    (void)sigsuspend(&nothing_blocked);
  }
}
