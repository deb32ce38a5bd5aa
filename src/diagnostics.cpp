// SPDX-License-Identifier: MIT
// Diagnostics: trace lines on standard output, failure reports on standard
// error, and the raw thread system calls.
#include "diagnostics.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <atomic>

namespace {

// A flag kept in an int-sized atomic: some targets (riscv64) have no
// lock-free atomics narrower than 32 bits, and a handler must not take a lock.
class lock_free_flag {
 public:
  bool load() const { return value_.load() != 0; }
  void store(bool raised) { value_.store(raised ? 1 : 0); }

 private:
  std::atomic<int> value_{0};
  static_assert(std::atomic<int>::is_always_lock_free);
};

// Set once, by the main thread, before the handlers are installed; read by
// trace in any thread, handlers included.
constinit lock_free_flag handlers_may_run;

// The signals whose handlers call trace and the failure exits.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

// The text of the GNU strerror_r (glibc): what it returns, which may or may
// not be BUFFER.
[[maybe_unused]] const char* error_text(const char* text,
                                        const char* /*buffer*/) {
  return text;
}

// The text of the XSI strerror_r (musl): what it wrote into BUFFER; its
// result is an error number of its own only when BUFFER is too small, and
// then BUFFER still holds the text cut short, or nothing.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 || buffer[0] != '\0' ? buffer : "Unknown error";
}

// Writes "LABEL: <text for ERROR>\n" to standard error in one call, then
// aborts. Both exits end here, and they are reached from signal handlers on
// 16384-byte worker stacks: perror and fprintf on the unbuffered stderr put an
// 8 KiB buffer on the stack, so the line goes out by writev with the text from
// strerror_r, which needs no allocation and only the small buffer below.
[[noreturn]] void report_and_abort(const char* label, int error) {
  char unknown[64] = "";  // filled only where the C library needs a buffer
  const char* text =
      error_text(strerror_r(error, unknown, sizeof unknown), unknown);
  char separator[] = ": ";
  char newline[] = "\n";
  iovec line[] = {
      {const_cast<char*>(label), strlen(label)},
      {separator, 2},
      {const_cast<char*>(text), strlen(text)},
      {newline, 1},
  };
  // If standard error is gone, the abort is all that is left to tell.
  ssize_t written = writev(STDERR_FILENO, line, 4);
  (void)written;
  abort();
}

}  // namespace

void trace(const char* format, ...) {
  // The handlers for SIGINT and SIGUSR1 call trace themselves. Were one to
  // interrupt this thread inside vasprintf, printf or free, it would re-enter
  // the allocator (whose locks are not recursive: a deadlock) or the stdout
  // buffer in the middle of an update (a line written twice, or torn). So
  // once the handlers may run, both signals are held in this thread for the
  // length of the call; one that arrives meanwhile stays pending and is
  // handled as soon as the mask is restored, so nothing is lost. Other
  // threads are unaffected and wait for the stream lock in the ordinary way.
  const bool guarded = handlers_may_run.load();
  sigset_t held = handled_signals();
  sigset_t previous;
  if (guarded) pthread_sigmask(SIG_BLOCK, &held, &previous);  // cannot fail

  char* message = nullptr;
  va_list arguments;
  va_start(arguments, format);
  int length = vasprintf(&message, format, arguments);
  va_end(arguments);
  if (length < 0) abort_with_error("vasprintf");

  // One call per line: the stream lock keeps lines of different threads apart.
  printf("%d.%d: %s\n", getpid(), gettid(), message);
  free(message);

  if (guarded) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void guard_trace_against_handlers() { handlers_may_run.store(true); }

void abort_with_error(const char* label) { report_and_abort(label, errno); }

void check_thread_call(const char* label, int result) {
  if (result != 0) report_and_abort(label, result);
}

int tkill(pid_t tid, int signal) {
  return static_cast<int>(syscall(SYS_tkill, tid, signal));
}
