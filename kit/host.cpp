// SPDX-License-Identifier: MIT
// The host's refusals that no run could get past: every run reads the
// subject's threads and the tool's leftovers from /proc, and gives the
// subject a pseudo-terminal for its standard output.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace quarn::kit {

namespace {

// Why /proc cannot be read here, or empty.
std::string proc_refusal() {
  if (access("/proc/self/stat", R_OK) == 0) return "";
  return std::string("/proc is not mounted here (/proc/self/stat: ") +
         strerror(errno) +
         "): every run reads the subject's threads and the tool's leftovers "
         "from it";
}

// Why no pseudo-terminal pair can be opened here, or empty: the steps the
// runs take, each one's failure named.
std::string terminal_refusal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* failed = master < 0 ? "posix_openpt (/dev/ptmx)" : nullptr;
  char name[128] = "";
  if (failed == nullptr && (grantpt(master) != 0 || unlockpt(master) != 0 ||
                            ptsname_r(master, name, sizeof name) != 0))
    failed = "unlocking its pseudo-terminal";
  int slave = -1;
  if (failed == nullptr &&
      (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0)
    failed = name;
  const int error = errno;
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
  if (failed == nullptr) return "";
  return std::string("no pseudo-terminal can be had here (") + failed + ": " +
         strerror(error) +
         "): the subject's standard output is one, as a master gives it";
}

}  // namespace

std::string what_host_refuses() {
  std::string why = proc_refusal();
  return why.empty() ? terminal_refusal() : why;
}

}  // namespace quarn::kit
