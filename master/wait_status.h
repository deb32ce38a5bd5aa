// SPDX-License-Identifier: MIT
// How a process ended, from its wait status, and the one text for it.
#pragma once

#include <string>

namespace quarn {

// How a process ended: its exit status, or the signal that ended it.
struct ending {
  bool by_signal = false;
  int number = 0;
  bool operator==(const ending&) const = default;
};

// The ending in a wait status (of a process that has ended).
ending ending_of(int wait_status);

// "exit 42" or "signal 6 (SIGABRT)".
std::string describe(const ending& end);

// The same for a wait status.
std::string describe_wait_status(int wait_status);

}  // namespace quarn
