// SPDX-License-Identifier: MIT
// The readiness signal: which one a master asks for, and the one wait for it
// that the tests, the kit and the benchmark share.
#pragma once

#include <sys/types.h>

#include <optional>

#include "deadline.h"

namespace quarn {

// The kernel thread id of the calling thread.
pid_t own_tid();

// The signal a subject started by this library sends as its readiness signal
// (pass it with -m own_tid() -s readiness_signal()). It is kept blocked in
// every thread that calls spawn, so it waits to be taken by
// wait_readiness. SIGRTMIN + 2, or the number in $QUARN_READINESS_SIGNAL;
// throws std::runtime_error if that is no signal number.
int readiness_signal();

// Waits at the calling thread (blocking the signal there first) for the
// readiness signal until UNTIL and returns its sender. With FROM not 0, a
// signal from another sender (a late one of an earlier subject) is dropped.
// With ENDED a pidfd, the wait gives up, after one last look, once that
// process has ended. Nothing if none came.
std::optional<pid_t> wait_readiness(pid_t from, int ended, deadline until);

// Drops readiness signals that wait at the calling thread, left over from
// earlier subjects, so that the next wait sees only the next one's.
void drop_readiness();

}  // namespace quarn
