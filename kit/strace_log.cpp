// SPDX-License-Identifier: MIT
// Reads an strace -f log into events: clone returns, the pending execve of
// each thread, "superseded by execve in pid", execve returns, and the
// "+++ exited with / killed by +++" ends.
#include "strace_log.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace quarn::kit {

namespace {

// A call strace printed as unfinished: its name and its arguments so far.
struct pending_call {
  std::string name;
  std::string arguments;
};

// The errno value of an strace error name ("ENOENT"), 0 if unknown.
int error_number(const std::string& name) {
  static const std::map<std::string, int> names{
      {"EPERM", EPERM},     {"ENOENT", ENOENT},
      {"ESRCH", ESRCH},     {"EINTR", EINTR},
      {"EIO", EIO},         {"ENXIO", ENXIO},
      {"E2BIG", E2BIG},     {"ENOEXEC", ENOEXEC},
      {"EBADF", EBADF},     {"EAGAIN", EAGAIN},
      {"ENOMEM", ENOMEM},   {"EACCES", EACCES},
      {"EFAULT", EFAULT},   {"EBUSY", EBUSY},
      {"EEXIST", EEXIST},   {"ENOTDIR", ENOTDIR},
      {"EISDIR", EISDIR},   {"EINVAL", EINVAL},
      {"ENFILE", ENFILE},   {"EMFILE", EMFILE},
      {"ETXTBSY", ETXTBSY}, {"ENAMETOOLONG", ENAMETOOLONG},
      {"ELOOP", ELOOP},     {"ENOSYS", ENOSYS}};
  auto found = names.find(name);
  return found == names.end() ? 0 : found->second;
}

// The first quoted string in ARGUMENTS (execve's path), unescaped as far as
// strace escapes plain paths.
std::string first_string(const std::string& arguments) {
  size_t open = arguments.find('"');
  if (open == std::string::npos) return "";
  std::string text;
  for (size_t i = open + 1; i < arguments.size() && arguments[i] != '"'; ++i) {
    if (arguments[i] == '\\' && i + 1 < arguments.size()) ++i;
    text += arguments[i];
  }
  return text;
}

// Reads a decimal number at TEXT[AT], moving AT past it; false if none.
bool read_number(const std::string& text, size_t& at, long long& number) {
  size_t start = at;
  number = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    number = number * 10 + (text[at++] - '0');
  return at > start;
}

// Reads strace's time prefix (-t, -tt or -ttt) at TEXT[AT] into SECONDS.
bool read_time(const std::string& text, size_t& at, double& seconds) {
  size_t end = text.find(' ', at);
  if (end == std::string::npos) return false;
  std::string word = text.substr(at, end - at);
  int h, m;
  double s;
  char tail;
  if (sscanf(word.c_str(), "%d:%d:%lf%c", &h, &m, &s, &tail) == 3) {
    seconds = h * 3600.0 + m * 60.0 + s;
  } else {
    char* stop = nullptr;
    seconds = strtod(word.c_str(), &stop);
    if (stop == word.c_str() || *stop != '\0' ||
        word.find('.') == std::string::npos)
      return false;
  }
  at = end + 1;
  return true;
}

// An event of KIND for thread TID of process PID.
event make_event(event_kind kind, pid_t pid, pid_t tid) {
  event e;
  e.kind = kind;
  e.pid = pid;
  e.tid = tid;
  return e;
}

// The log's state while it is read.
class reader {
 public:
  // THREADS: the threads of an attached log, each with its process.
  reader(const std::string& name, const std::map<pid_t, pid_t>& threads)
      : name_(name), process_(threads) {}

  void line(const std::string& text, int number) {
    where_ = name_ + ":" + std::to_string(number);
    size_t at = 0;
    long long tid;
    if (!read_number(text, at, tid) || at >= text.size() || text[at] != ' ') {
      if (text.rfind("strace: ", 0) == 0) return;  // strace's own messages
      if (text.rfind(" > ", 0) == 0) return;  // -k: a frame of the last call
      if (continuation(text)) return;
      pidless_.push_back({where_, text.substr(0, 120)});
      return;
    }
    // strace pads the process id to the width of the widest so far.
    while (at < text.size() && text[at] == ' ') ++at;
    time_.reset();
    double seconds;
    size_t after_time = at;
    if (text.size() > at && text[at] >= '0' && text[at] <= '9' &&
        read_time(text, after_time, seconds)) {
      time_ = seconds;
      at = after_time;
    }
    ++recognised_;
    record(static_cast<pid_t>(tid), text.substr(at));
  }

  // The events, or why the log cannot give them: without -f no line has a
  // process id, and under -Z no call that succeeded (no exec, no clone) is
  // in it.
  event_list finish() {
    if (recognised_ == 0 && !pidless_.empty()) {
      list_.errors.push_back(pidless_.front().where +
                             ": no process id at the start of any line (was "
                             "strace run with -f?): " +
                             pidless_.front().text);
    } else if (recognised_ == 0) {
      list_.errors.push_back(name_ + ": empty, no strace line");
    } else if (!pidless_.empty()) {
      for (const pidless_line& line : pidless_)
        list_.errors.push_back(line.where +
                               ": no process id at the start, which the "
                               "other lines of this strace -f log have: " +
                               line.text);
    } else if (failed_ > 0 && succeeded_ == 0) {
      list_.errors.push_back(
          name_ + ": every system call in it failed, as strace -Z logs them "
                  "(failed calls only), so the execs and clones the events "
                  "need are not in it: run strace without -Z");
    }
    return list_;
  }

  // A line that ends the call last shown unfinished, which strace -Z writes
  // without a process id: ")  = -1 EINTR (...)". True if TEXT is one.
  bool continuation(const std::string& text) {
    if (text.empty() || text[0] != ')' || text.find(" = ") == std::string::npos)
      return false;
    if (last_unfinished_ == 0 || !pending_.count(last_unfinished_)) return true;
    const pid_t tid = last_unfinished_;
    pending_call call = pending_[tid];
    pending_.erase(tid);
    ++recognised_;
    finished(tid, call.name, call.arguments + text, result_of(text));
    return true;
  }

  // The process a thread belongs to: itself unless a thread clone said so.
  pid_t process_of(pid_t tid) const {
    auto found = process_.find(tid);
    return found == process_.end() ? tid : found->second;
  }

  void emit(event e) {
    e.time = time_;
    e.where = where_;
    list_.events.push_back(e);
  }

  // One line's text after the process id and the time.
  void record(pid_t tid, const std::string& rest) {
    if (rest.rfind("+++ ", 0) == 0) return end_line(tid, rest);
    if (rest.rfind("--- ", 0) == 0) return;  // a signal's delivery
    if (rest.rfind("<... ", 0) == 0) {
      size_t name_end = rest.find(' ', 5);
      if (name_end == std::string::npos) return;
      std::string name = rest.substr(5, name_end - 5);
      pending_call call = pending_[tid];
      pending_.erase(tid);
      if (call.name.empty()) call.name = name;
      return finished(tid, name, call.arguments + rest, result_of(rest));
    }
    size_t paren = rest.find('(');
    if (paren == std::string::npos || paren == 0) return;
    std::string name = rest.substr(0, paren);
    if (rest.size() >= 16 &&
        rest.compare(rest.size() - 16, 16, "<unfinished ...>") == 0) {
      pending_[tid] = {name, rest};
      last_unfinished_ = tid;
      if (name == "execve" || name == "execveat")
        exec_path_[tid] = first_string(rest.substr(paren));
      return;
    }
    if (name == "execve" || name == "execveat")
      exec_path_[tid] = first_string(rest.substr(paren));
    finished(tid, name, rest, result_of(rest));
  }

  // Counts a call's RESULT as failed ("-1 E...", "? ERESTART...") or
  // succeeded (a value); "?" alone (exit_group's, a call cut short) is
  // neither.
  void count_result(const std::string& result) {
    if (result.empty() || result == "?") return;
    if (result.rfind("-1 ", 0) == 0 || result.rfind("? ", 0) == 0)
      ++failed_;
    else
      ++succeeded_;
  }

  // The text after the last " = " of a finished call.
  static std::string result_of(const std::string& rest) {
    size_t equals = rest.rfind(" = ");
    return equals == std::string::npos ? "" : rest.substr(equals + 3);
  }

  // A call NAME of thread TID returned RESULT.
  void finished(pid_t tid, const std::string& name, const std::string& text,
                const std::string& result) {
    count_result(result);
    if (name == "clone" || name == "clone3" || name == "fork" ||
        name == "vfork") {
      size_t at = 0;
      long long child;
      if (!read_number(result, at, child) || child <= 0) return;
      bool thread = text.find("CLONE_THREAD") != std::string::npos;
      pid_t process = thread ? process_of(tid) : static_cast<pid_t>(child);
      process_[static_cast<pid_t>(child)] = process;
      if (thread)
        emit(make_event(event_kind::clone, process, static_cast<pid_t>(child)));
      return;
    }
    if (name != "execve" && name != "execveat") return;
    if (result.rfind("0", 0) == 0 && (result.size() == 1 || result[1] == ' ')) {
      pid_t former = tid;
      auto superseded = superseded_.find(tid);
      if (superseded != superseded_.end()) {
        former = superseded->second;
        superseded_.erase(superseded);
      }
      event e = make_event(event_kind::exec, tid, tid);
      e.former_tid = former;
      e.path = exec_path_[former];
      exec_path_.erase(former);
      process_.erase(former);
      process_[tid] = tid;
      emit(e);
    } else if (result.rfind("-1 ", 0) == 0) {
      size_t end = result.find(' ', 3);
      event e = make_event(event_kind::exec_failed, process_of(tid), tid);
      e.error_number = error_number(
          result.substr(3, end == std::string::npos ? end : end - 3));
      emit(e);
    }
  }

  // A "+++ ... +++" line: an exec by another thread, or an end.
  void end_line(pid_t tid, const std::string& rest) {
    static const std::string superseded = "+++ superseded by execve in pid ";
    static const std::string exited = "+++ exited with ";
    static const std::string killed = "+++ killed by ";
    if (rest.rfind(superseded, 0) == 0) {
      size_t at = superseded.size();
      long long former;
      if (read_number(rest, at, former))
        superseded_[tid] = static_cast<pid_t>(former);
      return;
    }
    event e;
    pid_t process = process_of(tid);
    if (rest.rfind(exited, 0) == 0) {
      size_t at = exited.size();
      long long status;
      if (!read_number(rest, at, status)) return;
      e.status = static_cast<int>(status);
    } else if (rest.rfind(killed, 0) == 0) {
      size_t start = killed.size();
      size_t end = rest.find(' ', start);
      e.signal = signal_number(
          rest.substr(start, end == std::string::npos ? end : end - start));
    } else {
      return;
    }
    // The leader's end is the process's: the kernel reports it last.
    if (process == tid) {
      e.kind = event_kind::process_exit;
      e.pid = tid;
    } else {
      e = make_event(event_kind::thread_exit, process, tid);
    }
    process_.erase(tid);
    emit(e);
  }

  std::string name_;
  std::string where_;
  std::optional<double> time_;
  int recognised_ = 0;
  int failed_ = 0;     // calls that returned an error
  int succeeded_ = 0;  // calls that returned a value
  struct pidless_line {
    std::string where, text;
  };
  std::vector<pidless_line> pidless_;  // lines without a process id
  pid_t last_unfinished_ = 0;  // the thread of the last "<unfinished ...>"
  std::map<pid_t, pid_t> process_;         // thread -> its process
  std::map<pid_t, pending_call> pending_;  // unfinished calls by thread
  std::map<pid_t, std::string>
      exec_path_;  // the path each thread's execve named
  std::map<pid_t, pid_t>
      superseded_;  // leader -> the thread whose exec replaces it
  event_list list_;
};

}  // namespace

int signal_number(const std::string& name) {
  if (name.rfind("SIGRT_", 0) == 0) return 32 + atoi(name.c_str() + 6);
  if (name.rfind("SIG", 0) != 0) return 0;
  for (int number = 1; number < 32; ++number) {
    const char* abbreviation = sigabbrev_np(number);
    if (abbreviation != nullptr &&
        name.compare(3, std::string::npos, abbreviation) == 0)
      return number;
  }
  return 0;
}

namespace {

// The events of TEXT, an strace -f log whose THREADS were known at its start.
event_list parse_with_threads(const std::string& text, const std::string& name,
                              const std::map<pid_t, pid_t>& threads) {
  reader log(name, threads);
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number)
    if (!line.empty()) log.line(line, number);
  return log.finish();
}

}  // namespace

event_list parse_strace_log(const std::string& text, const std::string& name) {
  return parse_with_threads(text, name, {});
}

event_list read_attached_strace_log(const std::string& path, pid_t pid,
                                    const std::vector<pid_t>& threads) {
  std::map<pid_t, pid_t> known;
  for (pid_t tid : threads) known[tid] = pid;
  return read_and_parse(path, [&](const std::string& text, const std::string& name) {
    return parse_with_threads(text, name, known);
  });
}

event_list read_strace_log(const std::string& path) {
  event_list list = read_and_parse(path, parse_strace_log);
  // strace -ff writes PATH.TID files, one per thread, instead of PATH.
  std::error_code error;
  if (!list.errors.empty() && !std::filesystem::exists(path, error)) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::string stem = std::filesystem::path(path).filename().string() + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      if (entry.path().filename().string().rfind(stem, 0) == 0) {
        list.errors.back() +=
            " (strace -ff writes one file per thread, which "
            "this adapter cannot read: use strace -f)";
        break;
      }
  }
  return list;
}

}  // namespace quarn::kit
