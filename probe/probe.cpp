// SPDX-License-Identifier: MIT
// quarn-probe: the image the test suites and quarn-check have quarn-exec
// exec into. It reads the state it was started in before doing anything
// that could change it, writes it to standard output as one line (the
// format is probe_format.h's) in a single write(2), so that the line comes
// whole or not at all, and ends with a status of its own, so that a run in
// which the probe never ran cannot pass for one in which it did.
//
// C library only, like quarn-exec, and nothing from the C library's heap:
// the line is built in pages mapped for it and /proc is read with plain
// system calls, so that a preloaded library that fails allocations (the
// fault suite's shim, which loads into every image) cannot change the
// report, and the only allocations a run logs are the subject's own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "probe_format.h"

namespace {

// The line being built, in anonymous pages of its own that grow as needed.
char* line = nullptr;
size_t used = 0;
size_t room = 0;
bool out_of_room = false;  // a mapping failed: the line is incomplete

// Makes room for MORE bytes of the line; false once a mapping has failed.
bool make_room(size_t more) {
  if (used + more <= room) return true;
  if (out_of_room) return false;
  size_t wanted = room == 0 ? 65536 : room;
  while (wanted < used + more) wanted *= 2;
  void* grown = line == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : mremap(line, room, wanted, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) {
    out_of_room = true;
    return false;
  }
  line = static_cast<char*>(grown);
  room = wanted;
  return true;
}

// Appends the N bytes at TEXT as they are.
void add_bytes(const char* text, size_t n) {
  if (!make_room(n)) return;
  memcpy(line + used, text, n);
  used += n;
}

// Appends TEXT as it is.
void add(const char* text) { add_bytes(text, strlen(text)); }

// Appends " NAME=" for field WHICH (no space before the first), so that every
// field name the line holds is the format's.
void add_field(quarn_probe_field which) {
  if (which != QUARN_PROBE_TOKEN) add(" ");
  add(quarn_probe_field_names[which]);
  add("=");
}

// Appends TEXT percent-encoded, so that the line stays one line of
// space-separated fields and comma-separated lists whatever a value holds.
void add_value(const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  if (strcmp(text, QUARN_PROBE_EMPTY) == 0) {  // not an empty list
    add("%2D");
    return;
  }
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
       *at; ++at) {
    if (*at <= ' ' || *at >= 0x7f || *at == '%' || *at == ',') {
      const char encoded[3] = {'%', hex[*at >> 4], hex[*at & 0xf]};
      add_bytes(encoded, sizeof encoded);
    } else {
      add_bytes(reinterpret_cast<const char*>(at), 1);
    }
  }
}

// Appends NUMBER in decimal.
void add_number(long long number) {
  char digits[24];
  size_t at = sizeof digits;
  unsigned long long rest = number < 0
                                ? 0ULL - static_cast<unsigned long long>(number)
                                : static_cast<unsigned long long>(number);
  do {
    digits[--at] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (number < 0) digits[--at] = '-';
  add_bytes(digits + at, sizeof digits - at);
}

// Appends the signals in SET as a list.
void add_signals(const sigset_t& set) {
  bool any = false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&set, signal) != 1) continue;
    if (any) add(",");
    add_number(signal);
    any = true;
  }
  if (!any) add(QUARN_PROBE_EMPTY);
}

// Appends the signals whose action is to be ignored, as sigaction(2) gives
// them to the program: the state a disposition set to SIG_IGN keeps across
// an exec.
void add_ignored() {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    // The C library's own signals (32 and 33) are refused here: never ignored.
    if (sigaction(signal, nullptr, &action) == 0 &&
        action.sa_handler == SIG_IGN)
      sigaddset(&ignored, signal);
  }
  add_signals(ignored);
}

// Sorts the COUNT numbers at IDS in ascending order (Shell's sort: the lists
// are short, and no library sort is free of the heap).
void sort_numbers(int* ids, int count) {
  for (int gap = count / 2; gap > 0; gap /= 2)
    for (int i = gap; i < count; ++i)
      for (int j = i; j >= gap && ids[j - gap] > ids[j]; j -= gap) {
        const int kept = ids[j];
        ids[j] = ids[j - gap];
        ids[j - gap] = kept;
      }
}

// NAME as a whole decimal number into VALUE; false if it is not one.
bool whole_number(const char* name, int& value) {
  if (*name == '\0') return false;
  long long number = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || number > 0x7fffffff) return false;
    number = number * 10 + (*name - '0');
  }
  value = static_cast<int>(number);
  return number <= 0x7fffffff;
}

// The numeric entries of directory PATH in ascending order, into IDS (at
// most CAPACITY of them); with SKIP_OWN, the descriptor the listing itself
// holds is left out (for /proc/self/fd). Returns the count, or -1.
int list_numbers(const char* path, int* ids, int capacity, bool skip_own) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  alignas(struct dirent64) static char entries[32768];
  int count = 0;
  for (;;) {
    const ssize_t got = getdents64(dir, entries, sizeof entries);
    if (got <= 0) {
      if (got < 0) count = -1;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const struct dirent64* entry =
          reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      int id;
      if (!whole_number(entry->d_name, id) || (skip_own && id == dir)) continue;
      if (count < capacity) ids[count++] = id;
    }
  }
  close(dir);
  if (count > 0) sort_numbers(ids, count);
  return count;
}

// Appends COUNT numbers as a list; "?" for a count of -1 (not read).
void add_numbers(const int* ids, int count) {
  if (count < 0) add(QUARN_PROBE_UNKNOWN);
  if (count == 0) add(QUARN_PROBE_EMPTY);
  for (int i = 0; i < count; ++i) {
    if (i > 0) add(",");
    add_number(ids[i]);
  }
}

// PATH with the decimal NUMBER after it, in TEXT (of SIZE bytes).
void numbered_path(char* text, size_t size, const char* path, int number) {
  char digits[16];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0 && at > 0);
  size_t used = 0;
  for (; path[used] != '\0' && used + 1 < size; ++used) text[used] = path[used];
  for (; at < sizeof digits && used + 1 < size; ++at) text[used++] = digits[at];
  text[used] = '\0';
}

// Appends the target of symbolic link PATH, "?" if it cannot be read.
void add_link(const char* path) {
  char target[4096];
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n < 0) {
    add(QUARN_PROBE_UNKNOWN);
    return;
  }
  target[n] = '\0';
  add_value(target);
}

// Appends each open descriptor with its target, "N:TARGET" as a list.
void add_descriptors() {
  static int fds[65536];
  const int count = list_numbers("/proc/self/fd", fds, 65536, true);
  if (count <= 0) {
    add(count < 0 ? QUARN_PROBE_UNKNOWN : QUARN_PROBE_EMPTY);
    return;
  }
  for (int i = 0; i < count; ++i) {
    char path[64];
    numbered_path(path, sizeof path, "/proc/self/fd/", fds[i]);
    if (i > 0) add(",");
    add_number(fds[i]);
    add(":");
    add_link(path);
  }
}

// Appends the command name, from /proc/self/comm; "?" if it cannot be read.
void add_comm() {
  char name[64];
  ssize_t n = -1;
  const int file = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (file >= 0) {
    n = read(file, name, sizeof name - 1);
    close(file);
  }
  if (n <= 0) {
    add(QUARN_PROBE_UNKNOWN);
    return;
  }
  name[n] = '\0';
  name[strcspn(name, "\n")] = '\0';
  add_value(name);
}

// Appends the path the image was exec'd by, "?" if the kernel gave none.
void add_execfn() {
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr) {
    add(QUARN_PROBE_UNKNOWN);
    return;
  }
  add_value(path);
}

// Appends the COUNT strings at ITEMS as a list; with PREFIX, only those that
// begin with it.
void add_strings(char* const* items, int count, const char* prefix = nullptr) {
  bool any = false;
  for (int i = 0; i < count; ++i) {
    if (prefix != nullptr && strncmp(items[i], prefix, strlen(prefix)) != 0)
      continue;
    if (any) add(",");
    add_value(items[i]);
    any = true;
  }
  if (!any) add(QUARN_PROBE_EMPTY);
}

// The number of entries of the null-terminated vector ENTRIES.
int counted(char* const* entries) {
  int count = 0;
  while (entries[count] != nullptr) ++count;
  return count;
}

// Appends the seconds left on the timer, "SEC.USEC".
void add_alarm(const itimerval& left) {
  add_number(left.it_value.tv_sec);
  char micro[7] = "000000";
  for (long rest = left.it_value.tv_usec, at = 5; at >= 0 && rest > 0;
       --at, rest /= 10)
    micro[at] = static_cast<char>('0' + rest % 10);
  add(".");
  add(micro);
}

// Writes "quarn-probe: CALL: ERROR" to standard error, for a call that
// failed with errno.
void complain(const char* call) {
  const char* error = strerror(errno);
  char text[256] = "quarn-probe: ";
  strncat(text, call, sizeof text - 1 - strlen(text));
  strncat(text, ": ", sizeof text - 1 - strlen(text));
  strncat(text, error, sizeof text - 1 - strlen(text));
  strncat(text, "\n", sizeof text - 1 - strlen(text));
  (void)!write(STDERR_FILENO, text, strlen(text));
}

// Writes the line to standard output: in one write(2) where the output
// takes it whole (a terminal, a file, a pipe with room), the rest after a
// short write; a non-blocking output that is full is waited on, for the
// grace period at most. False, with errno set, if it could not be written.
bool write_line() {
  for (size_t done = 0; done < used;) {
    const ssize_t n = write(STDOUT_FILENO, line + done, used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd output{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&output, 1, QUARN_PROBE_ALARM_GRACE * 1000) <= 0) {
        errno = EAGAIN;
        return false;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      if (n == 0) errno = EIO;
      return false;
    }
  }
  return true;
}

// The index of the probe's own first argument. As the interpreter of a #!
// script it is given the script's path first, the path the exec named
// (AT_EXECFN): its own arguments come after it.
int first_argument(int argc, char** argv) {
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return argc > 1 && path != nullptr && strcmp(argv[1], path) == 0 ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // Arguments: [SCRIPT] [--wait-alarm | --wait] [TOKEN [ARG...]].
  const int first_at = first_argument(argc, argv);
  const char* first = argc > first_at ? argv[first_at] : "";
  const bool wait_alarm = strcmp(first, QUARN_PROBE_WAIT_ALARM) == 0;
  const bool wait_signal = strcmp(first, QUARN_PROBE_WAIT) == 0;
  const int token_at = first_at + (wait_alarm || wait_signal);
  const char* token = argc > token_at ? argv[token_at] : QUARN_PROBE_EMPTY;

  // The state, read before anything the probe does could change it: the
  // masks first, the alarm without cancelling it (getitimer, not alarm(0)).
  sigset_t blocked, pending;
  sigemptyset(&blocked);
  sigemptyset(&pending);
  if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) complain("sigprocmask");
  if (sigpending(&pending) != 0) complain("sigpending");
  itimerval alarm_left{};
  if (getitimer(ITIMER_REAL, &alarm_left) != 0) complain("getitimer");

  // The line, one field after another, in the format's order.
  static int tasks[65536];
  add(QUARN_PROBE_MARK);
  add_field(QUARN_PROBE_TOKEN);
  add_value(token);
  add_field(QUARN_PROBE_PID);
  add_number(getpid());
  add_field(QUARN_PROBE_TID);
  add_number(syscall(SYS_gettid));
  add_field(QUARN_PROBE_TASKS);
  add_numbers(tasks, list_numbers("/proc/self/task", tasks, 65536, false));
  add_field(QUARN_PROBE_COMM);
  add_comm();
  add_field(QUARN_PROBE_EXE);
  add_link("/proc/self/exe");
  add_field(QUARN_PROBE_EXECFN);
  add_execfn();
  add_field(QUARN_PROBE_PPID);
  add_number(getppid());
  add_field(QUARN_PROBE_BLOCKED);
  add_signals(blocked);
  add_field(QUARN_PROBE_PENDING);
  add_signals(pending);
  add_field(QUARN_PROBE_IGNORED);
  add_ignored();
  add_field(QUARN_PROBE_ALARM);
  add_alarm(alarm_left);
  add_field(QUARN_PROBE_FDS);
  add_descriptors();
  add_field(QUARN_PROBE_ARGV);
  add_strings(argv, argc);
  add_field(QUARN_PROBE_ENV);
  add_strings(envp, counted(envp), QUARN_PROBE_VARIABLES);
  add("\n");

  // Out at once, whole: a line that does not fit in memory is not written.
  if (out_of_room) {
    errno = ENOMEM;
    complain("mmap");
    return QUARN_PROBE_UNWRITTEN;
  }
  if (!write_line()) {
    complain("write");
    return QUARN_PROBE_UNWRITTEN;
  }

  // With --wait, until a signal ends it.
  while (wait_signal) pause();
  if (!wait_alarm) return QUARN_PROBE_REPORTED;
  // With --wait-alarm, until the alarm ends it; a bounded wait, in case it
  // was lost or SIGALRM is blocked or ignored.
  if (alarm_left.it_value.tv_sec == 0 && alarm_left.it_value.tv_usec == 0)
    return QUARN_PROBE_NO_ALARM;
  unsigned left = static_cast<unsigned>(alarm_left.it_value.tv_sec) +
                  QUARN_PROBE_ALARM_GRACE;
  while (left > 0) left = sleep(left);
  return QUARN_PROBE_ALARM_LATE;
}
