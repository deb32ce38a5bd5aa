// SPDX-License-Identifier: MIT
// A tool started beside a running subject, and its readiness seen.
#include "tool_start.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "proc.h"
#include "reaper.h"

namespace quarn::kit {

namespace {

using namespace std::chrono_literals;

// How long a look at /proc or a file waits before the next one, at most:
// the tool's end wakes it at once.
constexpr int look_every_ms = 2;

// A compiled extended regular expression, freed with it.
class regex {
 public:
  explicit regex(const std::string& pattern)
      : error_(regcomp(&compiled_, pattern.c_str(), REG_EXTENDED | REG_NOSUB)) {}
  ~regex() {
    if (error_ == 0) regfree(&compiled_);
  }
  regex(const regex&) = delete;
  regex& operator=(const regex&) = delete;

  // Why it did not compile, or empty.
  std::string error() const {
    if (error_ == 0) return "";
    char text[256];
    regerror(error_, &compiled_, text, sizeof text);
    return text;
  }

  bool matches(const std::string& line) const {
    return error_ == 0 && regexec(&compiled_, line.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t compiled_{};
  int error_;
};

// True if some whole line of TEXT matches PATTERN.
bool some_line_matches(const std::string& text, const regex& pattern) {
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (pattern.matches(text.substr(start, end - start))) return true;
  return false;
}

// True if CONDITION holds now.
bool ready_now(const ready_condition& condition, const regex& pattern,
               const std::string& error_file, pid_t pid, pid_t tool) {
  switch (condition.how) {
    case ready_condition::kind::tracer:
      return !task_ids(pid).empty() && threads_not_traced_by(pid, tool).empty();
    case ready_condition::kind::line:
      return some_line_matches(read_file(error_file), pattern);
    case ready_condition::kind::file:
      return access(condition.path.c_str(), F_OK) == 0;
  }
  return false;
}

}  // namespace

std::string regex_error_of(const std::string& pattern) {
  return regex(pattern).error();
}

std::string describe(const ready_condition& condition, pid_t pid) {
  switch (condition.how) {
    case ready_condition::kind::tracer:
      return "the tool to attach: TracerPid of every thread of " + std::to_string(pid) +
             " naming the tool or one of its descendants";
    case ready_condition::kind::line:
      return "the tool's ready line: a line of its output matching " +
             condition.pattern;
    case ready_condition::kind::file:
      return "the tool's ready file " + condition.path + " ({ready})";
  }
  return "";
}

std::vector<pid_t> threads_not_traced_by(pid_t pid, pid_t tool) {
  std::vector<pid_t> untraced;
  for (pid_t tid : task_ids(pid)) {
    auto field = status_field(pid, "TracerPid", tid);
    if (!field) continue;  // the thread has gone meanwhile
    // A thread that has ended (zombie/3's main thread) cannot be traced.
    auto state = status_field(pid, "State", tid);
    if (state && state->rfind("Z", 0) == 0) continue;
    const pid_t tracer = static_cast<pid_t>(atol(field->c_str()));
    if (tracer == 0 || !descends_from(tracer, tool)) untraced.push_back(tid);
  }
  return untraced;
}

subject start_beside(const std::vector<std::string>& command,
                     const std::string& error_file, const std::string& token) {
  int error_fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (error_fd < 0)
    throw std::runtime_error("open " + error_file + ": " + strerror(errno));
  start_options options;
  options.output = output_to::null;
  options.error_closed = true;
  options.environment_added = {run_mark(token)};
  // In the child: its output and errors into the file, a session of its
  // own, killed should the kit's job thread end first, no other descriptor.
  options.before_exec = [error_fd] {
    if (dup2(error_fd, STDOUT_FILENO) < 0 || dup2(error_fd, STDERR_FILENO) < 0 ||
        setsid() < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        close_range(3, ~0U, 0) != 0)
      _exit(126);
  };
  try {
    subject tool =
        start_tool([&] { return spawn(command.front(), command, options); }, token);
    close(error_fd);
    return tool;
  } catch (...) {
    close(error_fd);
    throw;
  }
}

readiness_end wait_until_ready(const subject& tool, const std::string& error_file,
                               const ready_condition& condition, pid_t pid,
                               deadline until) {
  const regex pattern(condition.pattern);
  for (;;) {
    if (ready_now(condition, pattern, error_file, pid, tool.pid()))
      return readiness_end::ready;
    pollfd entry{tool.pidfd(), POLLIN, 0};
    const int polled =
        poll(&entry, 1, std::min(look_every_ms, poll_timeout(until)));
    if (polled < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + strerror(errno));
    if (polled > 0) {
      // Ended: ready all the same if it got there just before.
      return ready_now(condition, pattern, error_file, pid, tool.pid())
                 ? readiness_end::ready
                 : readiness_end::tool_ended;
    }
    if (clock::now() >= until) return readiness_end::timed_out;
  }
}

}  // namespace quarn::kit
