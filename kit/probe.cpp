// SPDX-License-Identifier: MIT
// quarn-probe: the image quarn-check has the subject exec into. It reports
// the state it was started in as one line on standard output, written with a
// single write(2), and ends with a status of its own, so that a run where the
// probe never ran cannot pass for one where it did:
//
//   quarn-probe: token=T pid=P tid=T tasks=A,B comm=C exe=E ppid=N
//     blocked=S,S pending=S,S alarm=SEC.USEC fds=N:TARGET,N:TARGET
//
// (one line; "-" for an empty list). Values are percent-encoded where they
// hold a space, a comma, a percent sign or a byte that is not printable.
// Status 42 after the line; with --wait-alarm it waits for the alarm carried
// over the exec to end it by SIGALRM (status 43 if none is pending, 44 if it
// does not end the probe in time). C library only, like quarn-exec.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int status_reported = 42;
constexpr int status_no_alarm = 43;
constexpr int status_alarm_late = 44;

// The line being built; far larger than any state the probe reports.
char line[65536];
size_t used = 0;

// Appends TEXT as it is.
void add(const char* text) {
  size_t n = strlen(text);
  if (used + n >= sizeof line - 1) n = sizeof line - 2 - used;
  memcpy(line + used, text, n);
  used += n;
}

// Appends TEXT percent-encoded, so that the line stays one line of
// space-separated fields whatever a path holds.
void add_value(const char* text) {
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
       *at; ++at) {
    char one[4];
    if (*at <= ' ' || *at >= 0x7f || *at == '%' || *at == ',')
      snprintf(one, sizeof one, "%%%02X", *at);
    else
      snprintf(one, sizeof one, "%c", *at);
    add(one);
  }
}

// Appends a decimal number.
void add_number(long long number) {
  char text[32];
  snprintf(text, sizeof text, "%lld", number);
  add(text);
}

// Appends the signals in SET as a comma-separated list, "-" if none.
void add_signals(const sigset_t& set) {
  bool any = false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&set, signal) != 1) continue;
    if (any) add(",");
    add_number(signal);
    any = true;
  }
  if (!any) add("-");
}

// The numeric entries of directory PATH in ascending order, into IDS (at
// most CAPACITY); SKIP, if not -1, is left out. Returns the count, or -1.
int list_numbers(const char* path, int* ids, int capacity, int skip_own_fd) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int own = skip_own_fd ? dirfd(dir) : -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int id = atoi(entry->d_name);
    if (id == own || count == capacity) continue;
    int at = count++;
    while (at > 0 && ids[at - 1] > id) {  // insertion sort: the lists are short
      ids[at] = ids[at - 1];
      --at;
    }
    ids[at] = id;
  }
  closedir(dir);
  return count;
}

// Appends a list of numbers, "-" if empty, "?" if it could not be read.
void add_numbers(const int* ids, int count) {
  if (count < 0) add("?");
  if (count == 0) add("-");
  for (int i = 0; i < count; ++i) {
    if (i > 0) add(",");
    add_number(ids[i]);
  }
}

// Appends the target of symbolic link PATH, "?" if it cannot be read.
void add_link(const char* path) {
  char target[4096];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n < 0) {
    add("?");
    return;
  }
  target[n] = '\0';
  add_value(target);
}

// Appends the open descriptors with their targets, "N:TARGET,...".
void add_descriptors() {
  static int fds[4096];
  int count = list_numbers("/proc/self/fd", fds, 4096, 1);
  if (count <= 0) {
    add(count < 0 ? "?" : "-");
    return;
  }
  for (int i = 0; i < count; ++i) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fds[i]);
    if (i > 0) add(",");
    add_number(fds[i]);
    add(":");
    add_link(path);
  }
}

// Appends the command name from /proc/self/comm.
void add_comm() {
  char name[64] = "?";
  FILE* file = fopen("/proc/self/comm", "re");
  if (file != nullptr) {
    if (fgets(name, sizeof name, file) == nullptr) strcpy(name, "?");
    fclose(file);
  }
  name[strcspn(name, "\n")] = '\0';
  add_value(name);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments: [--wait-alarm] TOKEN.
  bool wait_alarm = argc > 1 && strcmp(argv[1], "--wait-alarm") == 0;
  const char* token = argc > 1 + wait_alarm ? argv[1 + wait_alarm] : "-";

  // The state, read before anything the probe does could change it: the
  // masks first, the alarm without cancelling it (getitimer, not alarm(0)).
  sigset_t blocked;
  sigset_t pending;
  sigemptyset(&blocked);
  sigemptyset(&pending);
  if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0) perror("sigprocmask");
  if (sigpending(&pending) != 0) perror("sigpending");
  itimerval alarm_left{};
  if (getitimer(ITIMER_REAL, &alarm_left) != 0) perror("getitimer");

  // The line, one field after another.
  add("quarn-probe: token=");
  add_value(token);
  add(" pid=");
  add_number(getpid());
  add(" tid=");
  add_number(syscall(SYS_gettid));
  add(" tasks=");
  static int tasks[65536];
  add_numbers(tasks, list_numbers("/proc/self/task", tasks, 65536, 0));
  add(" comm=");
  add_comm();
  add(" exe=");
  add_link("/proc/self/exe");
  add(" ppid=");
  add_number(getppid());
  add(" blocked=");
  add_signals(blocked);
  add(" pending=");
  add_signals(pending);
  char seconds[64];
  snprintf(seconds, sizeof seconds, " alarm=%lld.%06ld",
           static_cast<long long>(alarm_left.it_value.tv_sec),
           static_cast<long>(alarm_left.it_value.tv_usec));
  add(seconds);
  add(" fds=");
  add_descriptors();
  add("\n");

  // One write, so that the line comes whole or not at all.
  if (write(STDOUT_FILENO, line, used) != static_cast<ssize_t>(used)) {
    perror("write");
    return 1;
  }
  if (!wait_alarm) return status_reported;

  // Waits for the alarm to end the probe; a bounded wait, in case it was
  // lost or SIGALRM is blocked or ignored.
  if (alarm_left.it_value.tv_sec == 0 && alarm_left.it_value.tv_usec == 0)
    return status_no_alarm;
  unsigned left = static_cast<unsigned>(alarm_left.it_value.tv_sec) + 10;
  while (left > 0) left = sleep(left);
  return status_alarm_late;
}
