// SPDX-License-Identifier: MIT
// Wait statuses as endings and as text.
#include "wait_status.h"

#include <string.h>
#include <sys/wait.h>

namespace quarn {

ending ending_of(int wait_status) {
  // Tested first, since WEXITSTATUS has meaning only for a normal exit: status 10752 (42 << 8)
  // gives {false, 42}.
  if (WIFSIGNALED(wait_status)) return {true, WTERMSIG(wait_status)};
  return {false, WEXITSTATUS(wait_status)};
}

std::string describe(const ending& end) {
  if (!end.by_signal) return "exit " + std::to_string(end.number);
  // Null for a signal without an abbreviation, such as a real-time one, whose text then ends at
  // the number.
  const char* name = sigabbrev_np(end.number);
  return "signal " + std::to_string(end.number) +
         (name ? std::string(" (SIG") + name + ")" : "");
}

std::string describe_wait_status(int wait_status) {
  return describe(ending_of(wait_status));
}

}  // namespace quarn
