// SPDX-License-Identifier: MIT
// The line quarn-probe prints, parsed back.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::kit {

// What comes before the fields: the line's mark, which may follow a tool's
// own text on the same line.
inline constexpr const char* probe_mark = "quarn-probe: ";

// The probe's exit status when it has printed its line; with --wait-alarm,
// when no alarm was pending, and when the alarm did not end it in time.
inline constexpr int probe_status = 42;
inline constexpr int probe_status_no_alarm = 43;
inline constexpr int probe_status_alarm_late = 44;

// The state the probe reported.
struct probe_state {
  std::string token;
  pid_t pid = 0;
  pid_t tid = 0;
  std::vector<pid_t> tasks;
  std::string comm;
  std::string exe;
  pid_t ppid = 0;
  std::vector<int> blocked;
  std::vector<int> pending;
  double alarm = 0;                                      // seconds left
  std::vector<std::pair<int, std::string>> descriptors;  // number, target
};

// Parses the probe's line (from its mark on); nothing, with ERROR saying
// what is wrong, if it is not one.
std::optional<probe_state> parse_probe_line(const std::string& line,
                                            std::string& error);

}  // namespace quarn::kit
