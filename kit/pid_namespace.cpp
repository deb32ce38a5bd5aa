// SPDX-License-Identifier: MIT
// Trying, in a child, the pid namespace a reuse run needs.
#include "pid_namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <mutex>

namespace quarn::kit {

namespace {

// The steps a reuse run takes, in order; a refused one is reported by its
// index and errno through a pipe.
constexpr const char* steps[] = {
    "clone(CLONE_VM | CLONE_VFORK | CLONE_NEWPID | CLONE_NEWNS)",
    "mount a private /proc", "write /proc/sys/kernel/ns_last_pid"};

// Reports refused step STEP, as {index, errno}, on WRITE_END and ends.
[[noreturn]] void refused(int write_end, int step) {
  const int report[2] = {step, errno};
  (void)!write(write_end, report, sizeof report);
  _exit(1);
}

// The first process of the new namespace, in memory shared with its parent
// until it ends: what the subject's start does there, on a pipe's WRITE_END.
int try_in_namespace(void* write_end_pointer) {
  const int write_end = *static_cast<int*>(write_end_pointer);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    refused(write_end, 1);
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "1", 1) != 1) refused(write_end, 2);
  _exit(0);
}

// In the child of a threaded process: system calls only. Makes the
// namespace with the very clone the subject's start makes (qemu-user, for
// one, refuses it where an unshare and a fork would pass), then ends with
// the status of its first process.
[[noreturn]] void try_steps(int write_end) {
  alignas(16) static char stack[64 * 1024];
  const pid_t init =
      clone(try_in_namespace, stack + sizeof stack,
            CLONE_VM | CLONE_VFORK | CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &write_end);
  if (init < 0) refused(write_end, 0);
  int status = 0;
  while (waitpid(init, &status, 0) != init)
    if (errno != EINTR) _exit(1);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The refusal, tried now.
std::string try_namespace() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return std::string("pipe2: ") + strerror(errno);
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    return std::string("fork: ") + strerror(error);
  }
  if (child == 0) try_steps(ends[1]);
  close(ends[1]);
  int report[2] = {-1, 0};
  ssize_t got;
  do got = read(ends[0], report, sizeof report);
  while (got < 0 && errno == EINTR);
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) != child && errno == EINTR) {
  }
  if (got == sizeof report && report[0] >= 0 &&
      report[0] < static_cast<int>(std::size(steps)))
    return std::string("a pid namespace of its own cannot be made here: ") +
           steps[report[0]] + ": " + strerror(report[1]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "a pid namespace of its own cannot be made here: its first "
           "process ended without a report";
  return "";
}

}  // namespace

const std::string& pid_namespace_refusal() {
  static std::once_flag once;
  static std::string refusal;
  std::call_once(once, [] { refusal = try_namespace(); });
  return refusal;
}

}  // namespace quarn::kit
