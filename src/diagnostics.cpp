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
#include <cstddef>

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

// A line that fits here costs no allocation; a longer one goes to the heap.
// Big enough for every line of a run but "exec exe = PATH" and "exec PATH"
// with a long PATH, small enough for the deepest path on a worker's stack.
constexpr std::size_t line_room = 256;

// Room for "PID.TID: ", one of the program's own formats (short literals)
// and the newline.
constexpr std::size_t format_room = 64;

// Writes into ROOM the format of a whole line: "PID.TID: " (digits and
// punctuation, nothing a conversion could read), FORMAT, then the newline.
// False if that does not fit.
bool line_format(char (&room)[format_room], const char* format) {
  int prefix = snprintf(room, format_room, "%d.%d: ", getpid(), gettid());
  std::size_t rest = strlen(format);
  if (prefix < 0 || static_cast<std::size_t>(prefix) + rest + 2 > format_room)
    return false;
  memcpy(room + prefix, format, rest);
  room[prefix + rest] = '\n';
  room[prefix + rest + 1] = '\0';
  return true;
}

// Hands a whole line of LENGTH bytes to standard output in one stdio call,
// whatever buffering the stream has: fwrite needs no buffer of its own,
// where printf on an unbuffered stream puts 8 KiB on the stack. The result
// is not examined: a line that cannot be written is lost.
void put_line(const char* line, std::size_t length) {
  std::size_t written = fwrite(line, 1, length, stdout);
  (void)written;
}

// FORMAT_OF_LINE is one of the program's own literals, checked where trace is
// called, behind line_format's prefix of digits and punctuation: GCC asks no
// literal of a va_list call, clang does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// Formats the line FORMAT_OF_LINE describes and writes it: on the stack
// when it fits, else on the heap, where a failure is the "vasprintf" report.
void write_line(const char* format_of_line, va_list arguments) {
  va_list for_the_heap;
  va_copy(for_the_heap, arguments);
  char line[line_room];
  // clang-tidy 14, given several files in one run, loses track of the
  // caller's va_start; checked alone, this file passes.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  int length = vsnprintf(line, sizeof line, format_of_line, arguments);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof line) {
    put_line(line, static_cast<std::size_t>(length));
  } else {
    char* long_line = nullptr;
    length = vasprintf(&long_line, format_of_line, for_the_heap);
    if (length < 0) abort_with_error("vasprintf");
    put_line(long_line, static_cast<std::size_t>(length));
    free(long_line);
  }
  va_end(for_the_heap);
}

#pragma GCC diagnostic pop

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

sigset_t operation_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

void trace(const char* format, ...) {
  // The handlers for SIGINT and SIGUSR1 call trace themselves. Were one to
  // interrupt this thread inside the formatting, the allocator or the stdout
  // buffer, it would re-enter the allocator (whose locks are not recursive:
  // a deadlock) or the stream in the middle of an update (a line written
  // twice, or torn). So once the handlers may run, both signals are held in
  // this thread for the length of the call; one that arrives meanwhile stays
  // pending and is handled as soon as the mask is restored, so nothing is
  // lost. Only a mask that was saved is put back.
  sigset_t previous;
  bool held = false;
  if (handlers_may_run.load()) {
    sigset_t operations = operation_signals();
    held = pthread_sigmask(SIG_BLOCK, &operations, &previous) == 0;
  }

  // The whole line, prefix and newline included, comes from one format.
  char format_of_line[format_room];
  if (!line_format(format_of_line, format)) {
    errno = EOVERFLOW;
    abort_with_error("vasprintf");
  }
  va_list arguments;
  va_start(arguments, format);
  write_line(format_of_line, arguments);
  va_end(arguments);

  if (held) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void guard_trace_against_handlers() { handlers_may_run.store(true); }

void abort_with_error(const char* label) { report_and_abort(label, errno); }

void check_thread_call(const char* label, int result) {
  if (result != 0) report_and_abort(label, result);
}

int tkill(pid_t tid, int signal) {
  return static_cast<int>(syscall(SYS_tkill, tid, signal));
}
