// SPDX-License-Identifier: MIT
// Deadlines: every wait of a master takes one and gives up when it passes.
#pragma once

#include <time.h>

#include <chrono>

namespace quarn {

using clock = std::chrono::steady_clock;
using deadline = clock::time_point;

// A deadline MS milliseconds from now.
deadline after(std::chrono::milliseconds ms);

// Milliseconds left until UNTIL for poll(2): 0 once it has passed, rounded up
// so that a poll never returns just before the deadline, and at most a
// minute, so that a caller's loop looks again now and then.
int poll_timeout(deadline until);

// The time left until UNTIL, at most CAP, as a timespec for sigtimedwait(2);
// zero once it has passed.
timespec time_left(deadline until, clock::duration cap);

}  // namespace quarn
