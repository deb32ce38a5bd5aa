// SPDX-License-Identifier: MIT
// Starting a tool beside a subject that is already running, and seeing that
// it is ready: attached by ptrace, or ready by a condition its user names.
// Attach mode uses it for one run's tool; a tool started once for many runs
// can use it the same way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "deadline.h"
#include "spawn.h"

namespace quarn::kit {

// How the kit sees that a tool it started is ready.
struct ready_condition {
  enum class kind {
    tracer,  // every thread's TracerPid names the tool or a descendant
    line,    // a line of the tool's standard error matches PATTERN
    file,    // the file PATH exists (the tool or its wrapper makes it)
  };
  kind how = kind::tracer;
  std::string pattern;  // kind::line: an extended regular expression
  std::string path;     // kind::file
};

// Why PATTERN is no regular expression, or empty when it compiles.
std::string regex_error_of(const std::string& pattern);

// The condition as the verdicts name it, for the subject PID.
std::string describe(const ready_condition& condition, pid_t pid);

// Starts COMMAND (COMMAND[0] a path) in a session of its own, with its
// standard output and error into ERROR_FILE and every process it starts
// marked as run TOKEN's, and registers it as that run's tool, so that the
// kit ends it with the run. Throws std::runtime_error when it cannot.
subject start_beside(const std::vector<std::string>& command,
                     const std::string& error_file, const std::string& token);

// How a wait for a tool's readiness ended.
enum class readiness_end { ready, tool_ended, timed_out };

// Waits until CONDITION holds for TOOL beside the subject PID (the tool's
// standard error in ERROR_FILE), until TOOL ends, or until UNTIL.
readiness_end wait_until_ready(const subject& tool, const std::string& error_file,
                               const ready_condition& condition, pid_t pid,
                               deadline until);

// The ids of the threads of PID whose TracerPid is not TOOL or one of its
// descendants: those a ptrace tool has not attached to (yet). A thread that
// has ended (a zombie), which no tool can attach to, is not among them.
std::vector<pid_t> threads_not_traced_by(pid_t pid, pid_t tool);

}  // namespace quarn::kit
