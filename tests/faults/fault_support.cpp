// SPDX-License-Identifier: MIT
// Shared helpers of the fault suite.
#include "fault_support.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarn::faults {

const std::string& target_path() {
  static const std::string path = QUARN_FAULT_TARGET;
  return path;
}

std::string long_path(const std::string& path, size_t length) {
  size_t slash = path.rfind('/');
  std::string directory = path.substr(0, slash), name = path.substr(slash);
  while (directory.size() + name.size() < length) directory += "/.";
  return directory + name;
}

std::optional<failure_report> only_report(const std::string& error) {
  size_t colon = error.find(": ");
  if (colon == std::string::npos || colon == 0 || error.empty() || error.back() != '\n' ||
      error.find('\n') != error.size() - 1)
    return std::nullopt;
  return failure_report{error.substr(0, colon),
                        error.substr(colon + 2, error.size() - colon - 3)};
}

std::string without_loader_notes(const std::string& error) {
  std::istringstream lines(error);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find("cannot be preloaded (wrong ELF class") == std::string::npos)
      kept += line + "\n";
  return error.empty() || error.back() == '\n' ? kept : kept.substr(0, kept.size() - 1);
}

// True if the main thread of PID waits in sigsuspend, as /proc says.
static bool main_thread_waits(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("sigsuspend") != std::string::npos;
}

// Where thread TID of PID sleeps and how many times it has gone to sleep,
// from /proc; the same text again means it has not woken in between. Empty
// if it cannot be read.
static std::string sleep_of(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::ifstream wchan(task + "/wchan"), status(task + "/status");
  std::string where, line;
  std::getline(wchan, where);
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return where + " " + line;
  return "";
}

bool wait_for_start_up(subject& process, pid_t& pid, std::vector<std::string>& seen,
                       deadline until) {
  // A failed write may lose the line that says the wait has begun, so the
  // lines are read in short slices and /proc is asked between them.
  // Each line is kept; true if it says the wait has begun.
  auto take = [&](std::string line) {
    seen.push_back(std::move(line));
    auto parsed = parse_trace_line(seen.back());
    // The first trace line names the process, whatever was guessed.
    if (parsed && seen.size() == 1) pid = parsed->pid;
    return parsed && parsed->pid == pid && parsed->message == "calling sigsuspend";
  };
  for (;;) {
    const deadline slice = std::min(until, after(100ms));
    while (auto line = process.read_line(slice))
      if (take(*line)) return true;
    if (pid > 0 && main_thread_waits(pid)) return true;
    if (clock::now() >= until || process.wait_exit(after(0ms))) return false;
    // Output that has ended returns at once: the subject has a slice to end.
    // A line that came just after the slice is kept like any other.
    if (auto line = process.read_line(after(0ms))) {
      if (take(*line)) return true;
    } else {
      (void)process.wait_exit(slice);
    }
  }
}

std::vector<pid_t> created_ids(const std::vector<std::string>& output, pid_t pid) {
  std::vector<pid_t> ids;
  for (const std::string& text : output)
    if (auto line = parse_trace_line(text); line && line->pid == pid && line->message == "created")
      ids.push_back(line->tid);
  return ids;
}

run_result drive(subject& process, relay_to relay, deadline until, pid_t pid,
                 const std::function<void(pid_t, const std::vector<pid_t>&)>& at_wait,
                 bool resend) {
  run_result run;
  run.pid = pid;
  const bool waiting = wait_for_start_up(process, run.pid, run.output, until);
  std::vector<pid_t> workers = created_ids(run.output, run.pid);
  if (waiting && at_wait) at_wait(run.pid, workers);
  if (waiting && relay != relay_to::nobody) {
    const pid_t to = relay == relay_to::last_worker && !workers.empty() ? workers.back() : run.pid;
    const int signal = relay == relay_to::exec_main ? SIGINT : SIGUSR1;
    const std::string asleep = sleep_of(run.pid, to);
    (void)syscall(SYS_tgkill, run.pid, to, signal);
    // Sent again only to a thread that has not woken since: if the first is
    // still pending, the second merges with it; if the thread has woken, it
    // has taken the signal, and a second one would be a second relay.
    if (resend && !process.wait_exit(std::min(until, after(2s))) && alive(run.pid) &&
        !asleep.empty() && sleep_of(run.pid, to) == asleep) {
      run.relay_resent = true;
      (void)syscall(SYS_tgkill, run.pid, to, signal);
    }
  }
  for (std::string& line : process.read_lines(until)) run.output.push_back(std::move(line));
  run.error = process.read_error(until);
  run.status = process.wait_exit(until);
  return run;
}

// The message of which TEXT, "PID.TID: " and a part of a message, is the
// first part: one of START's, a wait, a relay or "exec EXE"; empty if none.
// With WHOLE, the part may be the whole message too (a line cut just
// before its newline).
static std::string cut_from(const std::string& text, const std::vector<std::string>& start,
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
static bool first_part_of_line(const std::string& text, pid_t pid,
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
    const size_t glued = text.find("probe argv: ");
    if (!in_probe && glued != std::string::npos && glued > 0 &&
        first_part_of_line(text.substr(0, glued), pid, start, exe)) {
      in_probe = true;
      continue;
    }
    in_probe = in_probe || text.rfind("probe argv:", 0) == 0;
    if (in_probe && is_probe_line(text)) continue;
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

subject start_with(const start_options& options, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"quarn-exec"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(subject_path(), argv, options);
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string error_text(int error) { return strerror(error); }

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> ids;
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  for (pid_t child; file >> child;) ids.push_back(child);
  return ids;
}

}  // namespace quarn::faults
