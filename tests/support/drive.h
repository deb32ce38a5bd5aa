// SPDX-License-Identifier: MIT
// A run of quarn-exec driven to its end whatever state it was started in:
// start-up, an optional look at the waiting process, a relay, then every
// line, standard error and the ending.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "subject.h"

namespace quarn::testing {

// Everything a run of quarn-exec left: its lines on standard output, its
// standard error, and its ending (none if it still ran at the deadline).
struct run_result {
  std::vector<std::string> output;
  std::string error;
  std::optional<int> status;
  pid_t pid = 0;  // the process, read off its first trace line
  bool relay_resent = false;  // its target never woke in 2 s after the first relay
};

// What the run saw, for a failure message (see describe_run).
std::string describe(const run_result& run);

// Waits up to UNTIL for the start-up of PROCESS (pid PID, or 0 to read it
// off the lines) to end in the main thread's wait, collecting its lines into
// SEEN; true if the main thread is waiting, whether or not its line came.
bool wait_for_start_up(subject& process, pid_t& pid, std::vector<std::string>& seen,
                       deadline until);

// Runs PROCESS to its end: start-up, then AT_WAIT (if given) with the pid
// and the workers, then the signal of RELAY (if the start-up ended in the
// wait; operation::none sends nothing and the run is watched as it is),
// then every line, standard error and the ending, each step ending by UNTIL.
// PID is the process's id if known (it writes no lines), else 0. With
// RESEND, a relay whose target thread, 2 s later, still sleeps where it
// slept and has not woken since is sent once more (and the result says so):
// under strace, rarely, a signal sent to the waiting main thread is never
// delivered. A target that has woken has taken it, however long the rest
// takes, and is never sent a second relay.
run_result drive(subject& process, operation relay, deadline until, pid_t pid = 0,
                 const std::function<void(pid_t, const std::vector<pid_t>&)>& at_wait = {},
                 bool resend = false);

}  // namespace quarn::testing
