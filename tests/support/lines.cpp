// SPDX-License-Identifier: MIT
// Reading and checking a subject's output.
#include "lines.h"

#include <dirent.h>

#include <algorithm>

namespace quarn::testing {
namespace {

// The message of which TEXT, "PID.TID: " and a part of a message, is the
// first part: one of START's, a wait, a relay or "exec EXE"; empty if none.
// With WHOLE, the part may be the whole message too (a line cut just
// before its newline).
std::string cut_from(const std::string& text, const std::vector<std::string>& start,
                     const std::string& exe, bool whole = false) {
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return "";
  const std::string part = text.substr(colon + 2);
  std::vector<std::string> messages = start;
  messages.insert(messages.end(), {"calling sigsuspend", "random ", "exec " + exe});
  for (const std::string& message : messages)
    if ((part.size() < message.size() || (whole && part.size() == message.size())) &&
        message.compare(0, part.size(), part) == 0)
      return message;
  // The relay's target id, cut among its digits.
  if (part.rfind("random ", 0) == 0 &&
      part.find_first_not_of("0123456789", 7) == std::string::npos)
    return "random ";
  return "";
}

// True if TEXT is a first part of a line process PID may write: of
// "PID.TID: MESSAGE" with a message cut_from knows, cut anywhere, down to its
// first character alone.
bool first_part_of_line(const std::string& text, pid_t pid,
                        const std::vector<std::string>& start, const std::string& exe) {
  const std::string own = std::to_string(pid) + ".";
  if (text.empty()) return false;
  if (text.size() <= own.size()) return own.compare(0, text.size(), text) == 0;
  if (text.rfind(own, 0) != 0) return false;
  const size_t after_tid = text.find_first_not_of("0123456789", own.size());
  if (after_tid == std::string::npos) return true;  // cut in the thread id
  if (after_tid == own.size()) return false;         // no thread id
  const std::string separator = ": ", rest = text.substr(after_tid);
  if (rest.size() <= separator.size()) return separator.compare(0, rest.size(), rest) == 0;
  return rest.rfind(separator, 0) == 0 && !cut_from(text, start, exe, true).empty();
}

// The items of LIST as the tests compare them: " [A] [B]".
std::string bracketed(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& item : list) text += " [" + item + "]";
  return text;
}

// The signals of LIST below 32, as the tests compare them: " 2 10".
std::string below_32(const std::vector<int>& list) {
  std::string text;
  for (int signal : list)
    if (signal < 32) text.append(" ").append(std::to_string(signal));
  return text;
}

// LINE parsed as the probe's line, if its mark begins it.
std::optional<probe_state> probe_line_state(const std::string& line) {
  if (line.rfind(probe_mark, 0) != 0) return std::nullopt;
  std::string error;
  return parse_probe_line(line, error);
}

}  // namespace

std::vector<std::string> start_up_lines(subject& process) {
  auto lines = process.read_lines_until(": calling sigsuspend", soon());
  EXPECT_FALSE(lines.empty()) << "no output";
  if (!lines.empty()) {
    EXPECT_NE(lines.back().find("calling sigsuspend"), std::string::npos)
        << "start-up did not complete";
  }
  return lines;
}

std::vector<trace_line> parse_all(const std::vector<std::string>& lines) {
  std::vector<trace_line> parsed;
  for (const std::string& line : lines) {
    auto one = parse_trace_line(line);
    EXPECT_TRUE(one.has_value()) << "not a trace line: [" << line << "]";
    if (one) parsed.push_back(*one);
  }
  return parsed;
}

std::vector<pid_t> workers_in_creation_order(pid_t pid) {
  std::vector<pid_t> ids;
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = std::stoi(entry->d_name);
    if (tid != pid) ids.push_back(tid);
  }
  closedir(dir);
  return ids;
}

std::vector<pid_t> started_workers(subject& process, const buffering& mode) {
  return mode.lines_show ? workers_in(parse_all(start_up_lines(process)))
                         : workers_in_creation_order(process.pid());
}

std::optional<probe_report> probe_report_in(const std::vector<std::string>& lines) {
  std::optional<probe_report> found;
  for (const std::string& line : lines) {
    std::optional<probe_state> state = probe_line_state(line);
    if (!state) continue;
    probe_report& report = found.emplace();
    report.argv = bracketed(state->argv);
    report.blocked = below_32(state->blocked);
    report.alarm = static_cast<long long>(state->alarm);
    report.env = bracketed(state->env);
    report.pid = state->pid;
    report.state = std::move(*state);
  }
  return found;
}

probe_report find_probe_report(const std::vector<std::string>& lines) {
  std::optional<probe_report> report = probe_report_in(lines);
  EXPECT_TRUE(report.has_value()) << "the probe did not report";
  return report.value_or(probe_report{});
}

bool is_probe_line(const std::string& line) { return probe_line_state(line).has_value(); }

bool probe_reported(const std::vector<std::string>& output, pid_t pid) {
  for (const std::string& line : output)
    if (std::optional<probe_state> state = probe_line_state(line); state && state->pid == pid)
      return true;
  return false;
}

std::vector<std::string> lines_until_probe(subject& process, deadline until) {
  std::vector<std::string> lines;
  while (std::optional<std::string> line = process.read_line(until)) {
    lines.push_back(std::move(*line));
    if (is_probe_line(lines.back())) break;
  }
  return lines;
}

std::vector<trace_line> trace_part(const std::vector<std::string>& output,
                                   figures& seen, long trial) {
  std::vector<trace_line> lines;
  bool in_probe = false;
  for (const std::string& text : output) {
    const bool probe_line = is_probe_line(text);
    in_probe = in_probe || probe_line;
    auto line = in_probe ? std::nullopt : parse_trace_line(text);
    if (line) {
      lines.push_back(*line);
    } else if (!probe_line) {
      ++seen.malformed;
      seen.example(trial, "malformed line [" + text.substr(0, 200) + "]");
    }
  }
  return lines;
}

std::vector<std::string> start_up_messages(int workers, const std::string& exe,
                                           bool readiness) {
  const std::string master = readiness ? std::to_string(own_tid()) : "0";
  const std::string signal = readiness ? std::to_string(readiness_signal()) : "0";
  std::vector<std::string> messages = {
      "nr_threads = " + std::to_string(workers), "master pid = " + master,
      "master sig = " + signal, "timeout = 0", "exec exe = " + exe,
      "creating " + std::to_string(workers) + " threads"};
  for (int i = 0; i < workers; ++i) messages.push_back("created");
  messages.push_back("send sig " + signal + " to pid " + master);
  return messages;
}

size_t check_start_up(const std::vector<trace_line>& lines,
                      const std::vector<std::string>& expected, pid_t pid,
                      figures& seen, long trial) {
  std::vector<pid_t> workers;
  size_t at = 0;
  for (; at < expected.size(); ++at) {
    if (at >= lines.size()) {
      ++seen.wrong;
      seen.example(trial, "start-up ended early, before [" + expected[at] + "]");
      return at;
    }
    const trace_line& line = lines[at];
    const bool worker = expected[at] == "created";
    bool right = line.pid == pid && line.message == expected[at] &&
                 (worker ? line.tid != pid : line.tid == pid);
    if (worker) {
      right = right && std::find(workers.begin(), workers.end(), line.tid) == workers.end();
      workers.push_back(line.tid);
    }
    if (!right) {
      ++seen.wrong;
      seen.example(trial, "start-up line " + std::to_string(at) + " is [" +
                              std::to_string(line.pid) + "." + std::to_string(line.tid) +
                              ": " + line.message + "], not [" + expected[at] + "]");
    }
  }
  return at;
}

void check_lines(const std::vector<std::string>& output, pid_t pid,
                 const std::vector<std::string>& start, const std::string& exe,
                 figures& seen, long trial, bool buffered) {
  auto fault = [&](const std::string& text, const std::string& why) {
    ++seen.malformed;
    seen.example(trial, why + " [" + text.substr(0, 200) + "]");
  };
  size_t next = 0;  // the next start-up message that may come
  std::vector<pid_t> workers;
  int randoms = 0, execs = 0;
  bool in_probe = false;
  const std::string own = std::to_string(pid) + ".";
  for (const std::string& text : output) {
    // Where standard output is not a terminal, the exec drops what is still
    // in the stream's buffer: a line cut at the buffer's end has its first
    // part written, and the new image's output follows on that same line.
    // A stream whose buffer could not be allocated has one byte of buffer:
    // it writes a line's first character, then the rest, and an exec by
    // another thread between the two leaves that one character.
    const size_t glued = text.find(probe_mark);
    if (!in_probe && glued != std::string::npos && glued > 0 &&
        first_part_of_line(text.substr(0, glued), pid, start, exe) &&
        is_probe_line(text.substr(glued))) {
      in_probe = true;
      continue;
    }
    const bool probe_line = is_probe_line(text);
    in_probe = in_probe || probe_line;
    if (probe_line) continue;
    // A buffer smaller than a line takes it in two writes: an abort or an
    // exec by another thread between them leaves the first part last.
    if (buffered && &text == &output.back() && !in_probe && text.rfind(own, 0) == 0 &&
        !cut_from(text, start, exe).empty())
      continue;
    auto line = parse_trace_line(text);
    if (!line || line->pid != pid) {
      fault(text, "torn or foreign line");
      continue;
    }
    const std::string& message = line->message;
    if (message == "created") {
      if (std::find(workers.begin(), workers.end(), line->tid) != workers.end() ||
          line->tid == pid)
        fault(text, "doubled or misplaced created line");
      workers.push_back(line->tid);
    }
    auto found = std::find(start.begin() + static_cast<long>(next), start.end(), message);
    if (found != start.end()) {
      if (message != "created" && line->tid != pid) fault(text, "start-up line off the main thread");
      next = static_cast<size_t>(found - start.begin()) + 1;
    } else if (message == "calling sigsuspend") {
      if (line->tid != pid) fault(text, "wait line off the main thread");
    } else if (message.rfind("random ", 0) == 0) {
      if (++randoms > 1) fault(text, "doubled relay line");
    } else if (message == "exec " + exe) {
      if (++execs > 1) fault(text, "doubled exec line");
    } else {
      fault(text, "line out of order, doubled or unknown");
    }
  }
}

}  // namespace quarn::testing
