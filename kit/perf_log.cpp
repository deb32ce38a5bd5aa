// SPDX-License-Identifier: MIT
// Reads a perf trace log: the kernel's sched_process_exec (with old_pid, the
// thread that exec'd) and sched_process_exit (group_dead: the process's
// end), clone returns, failed execve returns (but a racing exec's loser's),
// and for the status the process's exit_group or the fatal signal delivered
// to it.
#include "perf_log.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace quarn::kit {

namespace {

// One line: when (ms from the start), which thread, and what.
struct perf_line {
  double milliseconds = 0;
  pid_t tid = 0;
  std::string what;
  std::string where;
};

// The value of field NAME ("pid: 12 (comm)" gives 12) in TEXT, or -1.
long long field(const std::string& text, const std::string& name) {
  size_t at = text.find(name + ": ");
  if (at == std::string::npos ||
      (at > 0 && isalnum(static_cast<unsigned char>(text[at - 1]))))
    return -1;
  return atoll(text.c_str() + at + name.size() + 2);
}

// The errno value of an error name perf prints ("ENOENT"), 0 if unknown.
int error_number(const std::string& name) {
  for (int number = 1; number < 200; ++number) {
    const char* known = strerrorname_np(number);
    if (known != nullptr && name == known) return number;
  }
  return 0;
}

// MILLISECONDS from perf's start as a number: an event a moment before its
// first sample (the subject's start, its first clone) it prints as an
// unsigned count of nanoseconds gone below zero, 2^64 ns less a few, which
// is put back below zero so that the events keep their order.
double since_start(double milliseconds) {
  constexpr double wrap = 18446744073709.551616;  // 2^64 ns, in ms
  return milliseconds > wrap / 2 ? milliseconds - wrap : milliseconds;
}

// Inside a pid namespace of its own perf prints each line's thread by the
// namespace's id, as the system calls return them, but a tracepoint's
// fields (sched_process_exec's pid and old_pid, sched_process_exit's pid)
// are the host's. The ids of the log's lines, then, with each host id
// turned into its line's: a thread's sched_process_exit, and an exec's
// sched_process_exec, are on the line of the thread they name.
class line_ids {
 public:
  explicit line_ids(const std::vector<perf_line>& lines) {
    for (const perf_line& line : lines)
      if (line.what.rfind("sched:sched_process_exec(", 0) == 0 ||
          line.what.rfind("sched:sched_process_exit(", 0) == 0) {
        auto host = static_cast<pid_t>(field(line.what, "pid"));
        line_of_[host] = line.tid;
        separate_ = separate_ || host != line.tid;
      }
  }

  // HOST as the lines name it; itself where the log shows no namespace.
  pid_t of(pid_t host) const {
    auto found = line_of_.find(host);
    return separate_ && found != line_of_.end() ? found->second : host;
  }

  // The thread that exec'd, old_pid HOST on the line of the process LEADER:
  // a worker's exec never ends the worker, so its host id may be on no
  // line; then it is the one thread of LEADER's (in PROCESS, thread to
  // process) that has not ENDED, if there is one.
  pid_t former(pid_t host, pid_t leader,
               const std::map<pid_t, pid_t>& process,
               const std::set<pid_t>& ended) const {
    if (!separate_ || line_of_.count(host)) return of(host);
    pid_t sole = 0;
    for (const auto& [tid, pid] : process)
      if (pid == leader && !ended.count(tid)) {
        if (sole != 0) return host;  // more than one: not known
        sole = tid;
      }
    return sole != 0 ? sole : host;
  }

 private:
  std::map<pid_t, pid_t> line_of_;
  bool separate_ = false;
};

// EVENTS with each process_exit moved after the thread_exits of its process
// that follow it before the process's next exec or clone, at the last one's
// time: a thread's sched_process_exit fires after it has left the group's
// count, so a sibling's end can come after the one that made it dead.
void put_ends_after_their_threads(std::vector<event>& events) {
  for (size_t i = 0; i < events.size();) {
    const event& end = events[i];
    size_t last = i;
    if (end.kind == event_kind::process_exit)
      for (size_t j = i + 1; j < events.size(); ++j) {
        const event& e = events[j];
        if (e.pid != end.pid) continue;
        if (e.kind == event_kind::exec || e.kind == event_kind::clone) break;
        if (e.kind == event_kind::thread_exit) last = j;
      }
    if (last == i) {
      ++i;
      continue;
    }
    // Moved: the event now at I is the next one to look at.
    event moved = end;
    moved.time = events[last].time;
    events.insert(events.begin() + static_cast<long>(last) + 1, moved);
    events.erase(events.begin() + static_cast<long>(i));
  }
}

// The process ends the log shows for one process.
struct process_end {
  std::optional<int> status;  // from exit_group
  std::optional<int> signal;  // the first fatal signal delivered
};

// The events in TEXT, a perf trace log named NAME, which may have been
// attached to the process PID (0: none) whose threads THREADS it found: a
// line without "comm/TID" (perf leaves it out where it traces one thread
// alone) is PID's, and those threads are PID's before any clone says so.
event_list parse(const std::string& text, const std::string& name, pid_t pid,
                 const std::vector<pid_t>& threads) {
  event_list list;
  // "   4.469 ( 0.1 ms): comm/TID what", the time "?" on continued calls;
  // without system calls traced, no "( duration ): ".
  static const std::regex shape(
      R"(^\s*([0-9.]+|\?) (?:\([^)]*\): )?(.*?)/(\d+) (.*)$)");
  static const std::regex one_thread(R"(^\s*([0-9.]+|\?) (?:\([^)]*\): )?(.*)$)");
  std::vector<perf_line> lines;
  std::istringstream stream(text);
  std::string text_line;
  for (int number = 1; std::getline(stream, text_line); ++number) {
    if (text_line.find_first_not_of(" \t") == std::string::npos) continue;
    std::smatch m;
    std::string where = name + ":" + std::to_string(number);
    if (std::regex_match(text_line, m, shape)) {
      if (m[1] == "?") continue;  // the return of a call already seen
      lines.push_back({since_start(std::stod(m[1])),
                       static_cast<pid_t>(std::stol(m[3])), m[4], where});
    } else if (pid != 0 && std::regex_match(text_line, m, one_thread)) {
      if (m[1] == "?") continue;
      lines.push_back({since_start(std::stod(m[1])), pid, m[2], where});
    } else {
      list.errors.push_back(
          where + ": not a perf trace line: " + text_line.substr(0, 120));
    }
  }
  if (lines.empty() && list.errors.empty())
    list.errors.push_back(name + ": empty, no perf trace line");
  std::stable_sort(lines.begin(), lines.end(),
                   [](const perf_line& a, const perf_line& b) {
                     return a.milliseconds < b.milliseconds;
                   });

  const line_ids ids(lines);
  std::map<pid_t, pid_t> process;  // thread -> its process
  for (pid_t tid : threads) process[tid] = pid;
  std::set<pid_t> ended;  // threads whose end the log showed
  std::map<pid_t, process_end> ends;
  auto process_of = [&](pid_t tid) {
    return process.count(tid) ? process[tid] : tid;
  };
  auto emit = [&](event e, const perf_line& line) {
    e.time = line.milliseconds / 1000;
    e.where = line.where;
    list.events.push_back(e);
  };
  // A failed execve whose thread is next killed by SIGKILL never returned:
  // its thread lost a race to another thread's exec, which killed it. The
  // kernel's return value (an E2BIG or an internal ERESTARTNOINTR) is no
  // failure the program saw. By thread: the failed exec's event, not yet
  // confirmed.
  std::map<pid_t, size_t> unconfirmed;
  std::vector<size_t> lost;
  for (const perf_line& line : lines) {
    const std::string& what = line.what;
    event e;
    if (auto failed = unconfirmed.find(line.tid); failed != unconfirmed.end()) {
      if (what.rfind("signal:signal_deliver(", 0) == 0 &&
          field(what, "sig") == SIGKILL)
        lost.push_back(failed->second);
      unconfirmed.erase(failed);
    }
    if (what.rfind("sched:sched_process_exec(", 0) == 0) {
      size_t open = what.find("filename: \"");
      size_t close =
          open == std::string::npos ? open : what.find('"', open + 11);
      e.kind = event_kind::exec;
      e.pid = e.tid = ids.of(static_cast<pid_t>(field(what, "pid")));
      e.former_tid = ids.former(static_cast<pid_t>(field(what, "old_pid")),
                                e.pid, process, ended);
      if (close != std::string::npos)
        e.path = what.substr(open + 11, close - open - 11);
      process.erase(e.former_tid);
      process[e.pid] = e.pid;
      ended.erase(e.pid);
      ends.erase(e.pid);  // a new image: only its own end counts
      emit(e, line);
    } else if (what.rfind("sched:sched_process_exit(", 0) == 0) {
      pid_t tid = ids.of(static_cast<pid_t>(field(what, "pid")));
      pid_t pid = process_of(tid);
      ended.insert(tid);
      if (field(what, "group_dead") == 1) {
        e.kind = event_kind::process_exit;
        e.pid = pid;
        const process_end& end = ends[pid];
        if (end.status)
          e.status = end.status;
        else if (end.signal)
          e.signal = end.signal;
        else
          e.status = 0;
      } else {
        e.kind = event_kind::thread_exit;
        e.pid = pid;
        e.tid = tid;
      }
      emit(e, line);
    } else if (what.rfind("exit_group(", 0) == 0) {
      long long code = field(what, "error_code");
      ends[process_of(line.tid)].status = code < 0 ? 0 : static_cast<int>(code);
    } else if (what.rfind("signal:signal_deliver(", 0) == 0) {
      // Without a handler (perf leaves out a handler of 0) the default
      // action ends the process; the first such one is its end.
      process_end& end = ends[process_of(line.tid)];
      if (what.find("sa_handler: ") == std::string::npos && !end.signal)
        end.signal = static_cast<int>(field(what, "sig"));
    } else if (what.rfind("clone", 0) == 0 ||
               what.find("[continued]: clone") != std::string::npos) {
      // perf pads the call to a column before its " = RESULT".
      size_t equals = what.rfind(" = ");
      if (equals == std::string::npos) continue;
      long long child = atoll(what.c_str() + equals + 3);
      if (child <= 0) continue;
      ended.erase(static_cast<pid_t>(child));
      // A clone whose flags perf shows without THREAD (a fork) makes a
      // process; clone3's flags it does not show (glibc makes threads so).
      if (what.find("clone_flags: ") != std::string::npos &&
          what.find("THREAD") == std::string::npos) {
        process[static_cast<pid_t>(child)] = static_cast<pid_t>(child);
        continue;
      }
      process[static_cast<pid_t>(child)] = process_of(line.tid);
      e.kind = event_kind::clone;
      e.pid = process_of(line.tid);
      e.tid = static_cast<pid_t>(child);
      emit(e, line);
    } else if (what.rfind("execve(", 0) == 0 &&
               what.find(" = -1 ") != std::string::npos) {
      size_t at = what.rfind(" = -1 ") + 6;
      e.kind = event_kind::exec_failed;
      e.pid = process_of(line.tid);
      e.tid = line.tid;
      e.error_number = error_number(what.substr(at, what.find(' ', at) - at));
      unconfirmed[line.tid] = list.events.size();
      emit(e, line);
    }
  }
  std::sort(lost.rbegin(), lost.rend());
  for (size_t index : lost)
    list.events.erase(list.events.begin() + static_cast<long>(index));
  put_ends_after_their_threads(list.events);
  return list;
}

}  // namespace

event_list parse_perf_log(const std::string& text, const std::string& name) {
  return parse(text, name, 0, {});
}

event_list read_perf_log(const std::string& path) {
  return read_and_parse(path, parse_perf_log);
}

event_list read_attached_perf_log(const std::string& path, pid_t pid,
                                  const std::vector<pid_t>& threads) {
  return read_and_parse(path, [&](const std::string& text, const std::string& name) {
    return parse(text, name, pid, threads);
  });
}

}  // namespace quarn::kit
