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

#include <mutex>

namespace quarn::kit {

namespace {

// The steps a reuse run takes, in order; a refused one is reported by its
// index and errno through a pipe.
constexpr const char* steps[] = {
    "unshare(CLONE_NEWPID | CLONE_NEWNS)", "fork into the new pid namespace",
    "mount a private /proc", "write /proc/sys/kernel/ns_last_pid"};

// In the child of a threaded process: system calls only. Reports the first
// refused step, as {index, errno}, on WRITE_END and ends.
[[noreturn]] void try_steps(int write_end) {
  auto refused = [write_end](int step) {
    const int report[2] = {step, errno};
    (void)!write(write_end, report, sizeof report);
    _exit(1);
  };
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) refused(0);
  const pid_t init = fork();
  if (init < 0) refused(1);
  if (init == 0) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
      refused(2);
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "1", 1) != 1) refused(3);
    _exit(0);
  }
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
  if (got == sizeof report && report[0] >= 0 && report[0] < 4)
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
