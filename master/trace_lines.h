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

// The message of a main thread that ends instead of waiting (quarn-shapes'
// zombie shape), which ends the start-up too.
inline constexpr const char* main_exit_message = "calling pthread_exit";

// The workers of process PID in LINES, from their "created" lines, in
// creation order; lines of other processes are passed over (PID 0: any).
std::vector<pid_t> workers_in(const std::vector<trace_line>& lines,
                              pid_t pid = 0);

// The same, read off lines of text that may hold other text too.
std::vector<pid_t> workers_in(const std::vector<std::string>& lines, pid_t pid);

// A subject's output as it comes, each line parsed once into the images
// of an exec chain: an image begins at its "nr_threads = " line (the first
// at the first trace line). Lines that are not trace lines are passed over;
// once the process id is known, a line of its process that ends a line of
// other text (a tool's notice on the same terminal) is taken.
class trace_reader {
 public:
  // Takes the next line of output; true if it is the one that ends the
  // current image's start-up: its main thread's first "calling sigsuspend"
  // (or "calling pthread_exit") after its "send sig" line, which it writes once the readiness signal is
  // sent (after a relay, the main thread writes the line again).
  bool take(const std::string& text);

  const std::vector<std::vector<trace_line>>& images() const { return images_; }

  // The process id of the first "nr_threads = " line, 0 before it.
  pid_t pid() const { return pid_; }

  // The workers of the current image, in creation order.
  std::vector<pid_t> workers() const;

 private:
  std::vector<std::vector<trace_line>> images_;
  pid_t pid_ = 0;
  bool sent_ = false;     // the current image's "send sig" line has come
  bool started_ = false;  // and its start-up has ended
};

}  // namespace quarn
