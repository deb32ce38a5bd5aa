// SPDX-License-Identifier: MIT
// Taking the readiness signal with sigtimedwait, in slices short enough that
// a subject that ended without it is noticed at once.
#include "readiness.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace quarn {

namespace {

using namespace std::chrono_literals;

// The readiness signal as a set, blocked in the calling thread.
sigset_t blocked_readiness() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, readiness_signal());
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    throw std::runtime_error("blocking the readiness signal failed");
  return set;
}

// True if the process behind pidfd FD has ended.
bool has_ended(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

}  // namespace

pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int readiness_signal() {
  // $QUARN_READINESS_SIGNAL, a signal number, overrides the default: a
  // subject under qemu-user needs one whose number passes unchanged between
  // guest and host, such as SIGUSR2, while qemu moves the real-time ones.
  static const int chosen = [] {
    const char* text = getenv("QUARN_READINESS_SIGNAL");
    if (text == nullptr || *text == '\0') return SIGRTMIN + 2;
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    if (*end != '\0' || number < 1 || number >= NSIG)
      throw std::runtime_error(
          std::string("QUARN_READINESS_SIGNAL is no signal number: ") + text);
    // It waits blocked until it is taken: SIGKILL and SIGSTOP, and the
    // C library's own signals, cannot be, and would end or stop the master.
    sigset_t set;
    sigemptyset(&set);
    if (number == SIGKILL || number == SIGSTOP ||
        sigaddset(&set, static_cast<int>(number)) != 0)
      throw std::runtime_error(
          std::string("QUARN_READINESS_SIGNAL ") + text +
          " is a signal that cannot be blocked, so it cannot wait to be taken");
    return static_cast<int>(number);
  }();
  return chosen;
}

std::optional<pid_t> wait_readiness(pid_t from, int ended, deadline until) {
  const sigset_t set = blocked_readiness();
  // The slices only bound how late the end of the subject is noticed.
  const clock::duration slice = ended >= 0 ? clock::duration(20ms) : 60s;
  bool last_look = false;
  for (;;) {
    timespec wait = time_left(last_look ? clock::now() : until, slice);
    siginfo_t info{};
    int taken = sigtimedwait(&set, &info, &wait);
    if (taken == readiness_signal() && (from == 0 || info.si_pid == from))
      return info.si_pid;
    if (taken < 0 && errno != EAGAIN && errno != EINTR)
      throw std::runtime_error(std::string("sigtimedwait: ") + strerror(errno));
    if (taken >= 0) continue;  // another sender's: keep waiting
    if (last_look || clock::now() >= until) return std::nullopt;
    last_look = ended >= 0 && has_ended(ended);
  }
}

void drop_readiness() {
  const sigset_t set = blocked_readiness();
  timespec now{0, 0};
  for (int i = 0; i < 64 && sigtimedwait(&set, nullptr, &now) > 0; ++i) {
  }
}

}  // namespace quarn
