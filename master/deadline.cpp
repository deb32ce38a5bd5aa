// SPDX-License-Identifier: MIT
// Deadlines as the system calls that wait take them.
#include "deadline.h"

#include <algorithm>

namespace quarn {

// Turns steady-clock deadlines into timeouts for system calls that wait. A passed deadline becomes
// zero, since poll takes a negative timeout as endless.
deadline after(std::chrono::milliseconds ms) { return clock::now() + ms; }

int poll_timeout(deadline until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - clock::now());
  if (left.count() <= 0) return 0;
  // The cast above drops the fraction, hence the 1: 2.4 ms left gives 3.
  return static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

timespec time_left(deadline until, clock::duration cap) {
  auto left = std::min<clock::duration>(until - clock::now(), cap);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  if (ns < 0) ns = 0;
  return {static_cast<time_t>(ns / 1'000'000'000),
          static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace quarn
