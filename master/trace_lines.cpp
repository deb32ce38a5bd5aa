// SPDX-License-Identifier: MIT
// Parsing trace lines and reading images, workers and start-up off them.
#include "trace_lines.h"

namespace quarn {

namespace {

// True if TEXT[FROM, TO) is a non-empty run of decimal digits.
bool all_digits(const std::string& text, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// True if TEXT begins with PREFIX.
bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The trace line of process PID that ends TEXT after other text, if one
// does. A tool writing to the subject's terminal can begin its own notice
// there before a trace line and end it after (gdb writes the "[" of
// "[Thread … exited]" on its own); the subject writes each line whole, so its
// line is the rest of TEXT from where "PID." begins it after a non-digit.
std::optional<trace_line> trace_line_after_text(const std::string& text,
                                                pid_t pid) {
  const std::string start = std::to_string(pid) + ".";
  for (size_t at = text.find(start, 1); at != std::string::npos;
       at = text.find(start, at + 1))
    if (text[at - 1] < '0' || text[at - 1] > '9')
      if (auto line = parse_trace_line(text.substr(at))) return line;
  return std::nullopt;
}

}  // namespace

std::optional<trace_line> parse_trace_line(const std::string& line) {
  size_t dot = line.find('.');
  size_t colon = line.find(": ");
  if (dot == std::string::npos || colon == std::string::npos ||
      colon <= dot + 1 || !all_digits(line, 0, dot) ||
      !all_digits(line, dot + 1, colon))
    return std::nullopt;
  trace_line parsed;
  parsed.pid = static_cast<pid_t>(std::stol(line.substr(0, dot)));
  parsed.tid = static_cast<pid_t>(std::stol(line.substr(dot + 1, colon - dot)));
  parsed.message = line.substr(colon + 2);
  return parsed;
}

std::vector<pid_t> workers_in(const std::vector<trace_line>& lines, pid_t pid) {
  std::vector<pid_t> ids;
  for (const trace_line& line : lines)
    if (line.message == "created" && (pid == 0 || line.pid == pid))
      ids.push_back(line.tid);
  return ids;
}

std::vector<pid_t> workers_in(const std::vector<std::string>& lines,
                              pid_t pid) {
  std::vector<trace_line> parsed;
  for (const std::string& text : lines)
    if (auto line = parse_trace_line(text)) parsed.push_back(*line);
  return workers_in(parsed, pid);
}

bool trace_reader::take(const std::string& text) {
  auto line = parse_trace_line(text);
  if (!line && pid_ != 0) line = trace_line_after_text(text, pid_);
  if (!line) return false;
  const bool first = starts_with(line->message, first_message);
  if (first && pid_ == 0) pid_ = line->pid;
  if (images_.empty() || first) {
    images_.emplace_back();
    sent_ = started_ = false;
  }
  images_.back().push_back(*line);
  sent_ = sent_ || starts_with(line->message, "send sig ");
  // Only the image's first wait: after a relay its main thread waits again.
  if (started_ || !sent_ ||
      (line->message != wait_message && line->message != main_exit_message))
    return false;
  started_ = true;
  return true;
}

std::vector<pid_t> trace_reader::workers() const {
  return images_.empty() ? std::vector<pid_t>()
                         : workers_in(images_.back(), pid());
}

}  // namespace quarn
