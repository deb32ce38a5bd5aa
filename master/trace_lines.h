// SPDX-License-Identifier: MIT
// The subject's trace lines, "PID.TID: MESSAGE": parsed once, split into the
// images of an exec chain, and read for what a master needs from them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn {

// One trace line, "PID.TID: MESSAGE".
struct trace_line {
  pid_t pid;
  pid_t tid;
  std::string message;
};

// Splits LINE into a trace line, or nothing if it is not exactly of that form.
std::optional<trace_line> parse_trace_line(const std::string& line);

// The message that begins every image's start-up: its first configuration
// line, "nr_threads = COUNT".
inline constexpr const char* first_message = "nr_threads = ";

// The message of the main thread's wait, which ends the start-up.
inline constexpr const char* wait_message = "calling sigsuspend";

// The trace lines of LINES split into images: each begins at an
// "nr_threads = " line (the first at the first trace line). Lines that are
// not trace lines are passed over.
std::vector<std::vector<trace_line>> images_of(
    const std::vector<std::string>& lines);

// The workers of process PID in LINES, from their "created" lines, in
// creation order; lines of other processes are passed over (PID 0: any).
std::vector<pid_t> workers_in(const std::vector<trace_line>& lines,
                              pid_t pid = 0);

// The same, read off lines of text that may hold other text too.
std::vector<pid_t> workers_in(const std::vector<std::string>& lines, pid_t pid);

// Follows one image's start-up, line by line: done once its main thread
// has written "calling sigsuspend" after its "send sig" line, which it
// writes after the readiness signal has been sent.
class start_up_reader {
 public:
  // Takes the next line of output; true once the start-up is done.
  bool take(const std::string& text);
  // The process id of the image's first trace line, 0 before it.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  bool sent_ = false;
};

}  // namespace quarn
