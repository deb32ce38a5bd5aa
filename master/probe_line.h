// SPDX-License-Identifier: MIT
// The line quarn-probe writes (probe/probe_format.h), parsed back: the one
// reader of it, for the kit's ground truth and the test suites' checks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "probe_format.h"

namespace quarn {

// What comes before the fields: the line's mark, which may follow a tool's
// own text on the same line.
inline constexpr const char* probe_mark = QUARN_PROBE_MARK;

// The probe's exit status when it has written its line; with --wait-alarm,
// when no alarm was pending, and when the alarm did not end it in time.
inline constexpr int probe_status = QUARN_PROBE_REPORTED;
inline constexpr int probe_status_no_alarm = QUARN_PROBE_NO_ALARM;
inline constexpr int probe_status_alarm_late = QUARN_PROBE_ALARM_LATE;

// The state the probe reported, every value decoded.
struct probe_state {
  std::string token;
  pid_t pid = 0;
  pid_t tid = 0;
  std::vector<pid_t> tasks;
  std::string comm;
  std::string exe;
  std::string execfn;  // the path execve was given
  pid_t ppid = 0;
  std::vector<int> blocked;
  std::vector<int> pending;
  std::vector<int> ignored;
  double alarm = 0;                                      // seconds left
  std::vector<std::pair<int, std::string>> descriptors;  // number, target
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=VALUE", the QUARN_PROBE_* variables
};

// Parses the probe's line (from its mark on); nothing, with ERROR saying
// what is wrong, if it is not one: no mark, a field missing (a line cut
// short) or a value that is not of its field's kind.
std::optional<probe_state> parse_probe_line(const std::string& line,
                                            std::string& error);

}  // namespace quarn
