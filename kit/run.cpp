// SPDX-License-Identifier: MIT
// Drives one run: starts the tool in its own process group, reads the
// subject's lines, takes its readiness signal, sends the scenario's signals,
// waits for the end, and leaves nothing running.
#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "master.h"
#include "perf_log.h"
#include "probe_line.h"
#include "strace_log.h"

namespace quarn::kit {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Throws the kit's own failure, naming WHAT and errno.
[[noreturn]] void kit_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// A whole small file, empty if it cannot be read.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The canonical form of PATH where it resolves, else PATH itself.
std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// True if TEXT begins with PREFIX.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The parent of process PID from /proc/PID/stat, 0 if unknown.
pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int parent = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
    return 0;
  return parent;
}

// The process group of PID from /proc/PID/stat, 0 if unknown.
pid_t group_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int parent = 0, group = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) !=
      3)
    return 0;
  return group;
}

// True if PID is ANCESTOR or one of its descendants.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int steps = 0; pid > 1 && steps < 256; ++steps) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

// Every descendant of PID, found through /proc/PID/task/*/children.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty() && found.size() < 100000) {
    pid_t next = todo.back();
    todo.pop_back();
    for (pid_t tid : task_ids(next)) {
      std::istringstream children(read_file("/proc/" + std::to_string(next) +
                                            "/task/" + std::to_string(tid) +
                                            "/children"));
      pid_t child;
      while (children >> child) {
        found.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return found;
}

// The processes in process group GROUP other than EXCEPT, by a look at /proc.
std::vector<pid_t> group_members(pid_t group, pid_t except) {
  std::vector<pid_t> members;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return members;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = atoi(entry->d_name);
    if (pid != except && group_of(pid) == group) members.push_back(pid);
  }
  closedir(dir);
  return members;
}

// True if PID has ended and waits to be reaped (or is gone).
bool ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ||
         stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// "PID (comm)", for messages.
std::string name_of(pid_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return std::to_string(pid) + " (" + comm + ")";
}

// The tools of the runs in progress, and the kit's children no run started:
// the children of the kit that are neither were left behind by a run.
std::mutex children_lock;
std::set<pid_t> active_tools;
std::set<pid_t> own_children;
bool adopting = false;

// The kit's children that no run in progress owns: processes a tool left
// behind, handed to the kit as their reaper. One still in the process group
// of another run's tool is left to that run.
std::vector<pid_t> orphans(pid_t own_tool) {
  std::vector<pid_t> found;
  std::lock_guard<std::mutex> hold(children_lock);
  if (!adopting) return found;
  pid_t self = getpid();
  for (pid_t tid : task_ids(self)) {
    std::istringstream children(read_file("/proc/" + std::to_string(self) +
                                          "/task/" + std::to_string(tid) +
                                          "/children"));
    pid_t child;
    while (children >> child)
      if (!active_tools.count(child) && !own_children.count(child)) {
        pid_t group = group_of(child);
        if (group == own_tool || !active_tools.count(group))
          found.push_back(child);
      }
  }
  return found;
}

// A new folder for one run's files.
std::string make_run_folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/quarn-check-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) kit_failure("mkdtemp " + pattern);
  return pattern;
}

// A token no other run has, which the probe echoes.
std::string new_token() {
  static std::atomic<unsigned> counter{0};
  return "r" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// The subject's arguments after its own path, for every image of S. The last
// image execs PROGRAM; earlier ones exec the subject again (-e), named after
// their generation.
std::vector<std::string> subject_arguments(const scenario& s,
                                           const run_settings& settings,
                                           const std::string& program,
                                           const std::string& token,
                                           pid_t master, int readiness) {
  std::vector<std::string> args;
  for (int g = 0; g < s.generations; ++g) {
    args.insert(args.end(),
                {"-m", std::to_string(master), "-s", std::to_string(readiness),
                 "-c", std::to_string(s.workers)});
    if (s.alarm_seconds > 0)
      args.insert(args.end(), {"-t", std::to_string(s.alarm_seconds)});
    if (g + 1 < s.generations) {
      args.insert(args.end(), {"-e", settings.subject,
                               "generation-" + std::to_string(g + 1)});
    } else {
      args.push_back(program);
      if (!s.exec_fails) {
        if (s.alarm_seconds > 0) args.push_back("--wait-alarm");
        args.push_back(token);
      }
    }
  }
  return args;
}

// Drops readiness signals left over from earlier runs of this thread.
void drain_readiness() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, readiness_signal());
  timespec now{0, 0};
  for (int i = 0; i < 64 && sigtimedwait(&set, nullptr, &now) > 0; ++i) {
  }
}

// The state of each live thread of PID, for a timeout's record.
std::vector<thread_state> thread_states(pid_t pid) {
  std::vector<thread_state> states;
  for (pid_t tid : task_ids(pid)) {
    std::string base =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    thread_state state;
    state.tid = tid;
    std::istringstream status(read_file(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (starts_with(line, "State:"))
        state.state = line.substr(line.find_first_not_of(" \t", 6));
      if (starts_with(line, "SigPnd:") || starts_with(line, "ShdPnd:"))
        state.pending += (state.pending.empty() ? "" : " ") +
                         line.substr(0, 6) + " " +
                         line.substr(line.find_first_not_of(" \t", 7));
    }
    state.wchan = read_file(base + "/wchan");
    states.push_back(state);
    if (states.size() >= 64) break;  // enough to see where a thousand wait
  }
  return states;
}

// One run being driven.
class driver {
 public:
  // ERROR_FILE is where the tool's standard error goes.
  driver(const scenario& s, run_record& r, deadline until,
         std::string error_file)
      : s_(s), r_(r), until_(until), error_file_(std::move(error_file)) {}

  // Starts the tool, drives every image and waits for the end.
  void run(const std::string& exe) {
    int error_fd = open(error_file_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (error_fd < 0) kit_failure("open " + error_file_);
    start_options options;
    options.error_closed = true;
    // In the child: standard error to the run's file (which nothing has to
    // drain, whatever the tool writes); a session, so a process group, of
    // its own, away from quarn-check's terminal; killed should quarn-check's
    // job thread end first; and no descriptor but 0 to 2, whatever
    // quarn-check itself was started with.
    options.before_exec = [error_fd] {
      if (dup2(error_fd, STDERR_FILENO) < 0 || setsid() < 0 ||
          prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || close_range(3, ~0U, 0) != 0)
        _exit(126);
    };
    drain_readiness();
    {
      // Registered before an orphan check of another run can see it.
      std::lock_guard<std::mutex> hold(children_lock);
      tool_ = spawn(exe, r_.command, options);
      active_tools.insert(tool_.pid());
    }
    close(error_fd);
    r_.tool_pid = tool_.pid();
    watch_ = static_cast<int>(syscall(SYS_pidfd_open, r_.tool_pid, 0));
    if (watch_ < 0) kit_failure("pidfd_open");
    // A run the kit gave up on (a readiness or a signal that went wrong)
    // would wait for ever: it is ended at once. One whose output ended
    // early is waited for like any other, so its status is its own.
    bool driven = drive();
    if (driven) read_rest();
    bool abandoned = !driven && !r_.failures.empty();
    if (!r_.timed_out && !abandoned && !wait_for_end())
      timeout("the tool to exit after the subject's output ended");
    finish(!r_.timed_out && !abandoned);
    close(watch_);
  }

 private:
  // Drives every image; false if the run had to be abandoned.
  bool drive() {
    for (int g = 0; g < s_.generations; ++g) {
      generation_record gen;
      gen.first_line = r_.lines.size();
      r_.generations.push_back(gen);
      if (!start_up_lines()) return false;
      if (!take_readiness(r_.generations.back())) return false;
      if (!send_command(r_.generations.back())) return false;
    }
    return true;
  }

  // The next line of standard output into the record; false at its end or
  // at the deadline (a timeout, waiting for WHAT).
  bool next_line(const char* what) {
    auto line = tool_.read_line(until_);
    if (line) {
      r_.lines.push_back(*line);
      return true;
    }
    if (clock::now() >= until_) timeout(what);
    return false;
  }

  // Reads the current image's lines up to its first "calling sigsuspend"
  // after its "send sig" line; false if the output ended first.
  bool start_up_lines() {
    bool sent = false;
    while (next_line("the subject's start-up lines")) {
      auto line = parse_trace_line(r_.lines.back());
      if (!line) continue;
      if (r_.subject_pid == 0 && starts_with(line->message, "nr_threads = "))
        r_.subject_pid = line->pid;
      sent = sent || starts_with(line->message, "send sig ");
      if (sent && line->message == "calling sigsuspend") return true;
    }
    return false;
  }

  // True once the tool has ended (not reaped, so its pid and group stay).
  bool tool_ended() {
    siginfo_t info{};
    return waitid(P_PID, r_.tool_pid, &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == r_.tool_pid;
  }

  // Takes the readiness signal: it was sent before the "calling sigsuspend"
  // line was written, so it is here unless the tool held it back.
  bool take_readiness(generation_record& gen) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, readiness_signal());
    for (;;) {
      auto left = std::min<clock::duration>(until_ - clock::now(), 20ms);
      if (left < clock::duration::zero()) left = clock::duration::zero();
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1'000'000'000),
                    static_cast<long>(ns % 1'000'000'000)};
      siginfo_t info{};
      if (sigtimedwait(&set, &info, &wait) == readiness_signal()) {
        gen.ready = true;
        gen.ready_from = info.si_pid;
        break;
      }
      if (clock::now() >= until_) {
        timeout("the readiness signal");
        return false;
      }
      if (tool_ended()) {
        fail("readiness",
             "the readiness signal from pid " + std::to_string(r_.subject_pid),
             "none; the tool ended first");
        return false;
      }
    }
    if (gen.ready_from != r_.subject_pid) {
      fail("readiness",
           "from pid " + std::to_string(r_.subject_pid) +
               " (the subject's lines)",
           "from pid " + std::to_string(gen.ready_from));
      return false;
    }
    if (!descends_from(r_.subject_pid, r_.tool_pid)) {
      fail("readiness",
           "from the process the kit started or one of its descendants",
           "from " + name_of(r_.subject_pid) +
               ", which is neither; no signal sent to it");
      return false;
    }
    if (r_.generations.size() == 1) r_.subject_ppid = parent_of(r_.subject_pid);
    return true;
  }

  // Sends the scenario's signal to the thread it names.
  bool send_command(generation_record& gen) {
    std::vector<pid_t> workers;
    for (size_t i = gen.first_line; i < r_.lines.size(); ++i) {
      auto line = parse_trace_line(r_.lines[i]);
      if (line && line->message == "created" && line->pid == r_.subject_pid)
        workers.push_back(line->tid);
    }
    pid_t pid = r_.subject_pid;
    pid_t target = pid;
    if (s_.send == command::interrupt_first_worker ||
        s_.send == command::relay_last_worker) {
      if (workers.empty()) {
        fail("workers", std::to_string(s_.workers) + " \"created\" lines",
             "none: no worker to signal");
        return false;
      }
      target = s_.send == command::interrupt_first_worker ? workers.front()
                                                          : workers.back();
    }
    gen.target = target;
    gen.signal = command_signal(s_.send);
    if (syscall(SYS_tgkill, pid, target, gen.signal) != 0) {
      fail("signal",
           "thread " + std::to_string(target) + " of " + std::to_string(pid) +
               " to take it",
           std::string("tgkill failed: ") + strerror(errno));
      return false;
    }
    return true;
  }

  // Reads the lines after the last command until the output ends.
  void read_rest() {
    while (
        next_line("the end of the output (the probe's line, or the end of the "
                  "last image)")) {
    }
  }

  // Waits for the tool to end, without reaping it yet.
  bool wait_for_end() {
    for (;;) {
      if (tool_ended()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      until_ - clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd entry{watch_, POLLIN, 0};
      if (poll(&entry, 1,
               static_cast<int>(std::min<long long>(left + 1, 60'000))) < 0 &&
          errno != EINTR)
        kit_failure("poll");
    }
  }

  // Records a timeout: what it waited for, the last line, the threads.
  void timeout(const std::string& what) {
    if (r_.timed_out) return;
    r_.timed_out = true;
    r_.waiting_for = what;
    if (tool_ended())
      r_.waiting_for +=
          " (the tool had ended, but a process still held the subject's "
          "terminal)";
    pid_t watched = r_.subject_pid > 0 ? r_.subject_pid : r_.tool_pid;
    r_.threads = thread_states(watched);
  }

  void fail(std::string what, std::string expected, std::string seen) {
    r_.failures.push_back(
        {std::move(what), std::move(expected), std::move(seen)});
  }

  // Ends everything the run started: at an abandoned run or a timeout, the
  // tool's descendants and its group first; after a normal end, whatever
  // the tool left in its group. Then reaps the tool.
  void finish(bool ended_normally) {
    if (!ended_normally && !tool_ended()) {
      for (pid_t pid : descendants(r_.tool_pid)) (void)kill(pid, SIGKILL);
      (void)kill(-r_.tool_pid, SIGKILL);
      (void)kill(r_.tool_pid, SIGKILL);
    }
    // The tool has ended but is not reaped: its pid, and so its group's
    // id, cannot have been taken by another process.
    for (int round = 0; round < 3; ++round) {
      std::vector<pid_t> left = group_members(r_.tool_pid, r_.tool_pid);
      if (left.empty()) break;
      for (pid_t pid : left) {
        if (ended_normally && round == 0 && !ended(pid))
          r_.left_running.push_back(name_of(pid));
        (void)kill(pid, SIGKILL);
      }
      (void)kill(-r_.tool_pid, SIGKILL);
    }
    r_.wait_status = tool_.wait_exit(after(10'000ms));
    {
      std::lock_guard<std::mutex> hold(children_lock);
      active_tools.erase(r_.tool_pid);
    }
    // What the tool left behind after its group: handed to the kit.
    for (pid_t pid : orphans(r_.tool_pid)) {
      if (!ended(pid)) r_.left_running.push_back(name_of(pid));
      for (pid_t below : descendants(pid)) (void)kill(below, SIGKILL);
      (void)kill(pid, SIGKILL);
      (void)waitpid(pid, nullptr, 0);
    }
    r_.error_text = read_file(error_file_);
    if (!r_.left_running.empty()) {
      std::string names;
      for (const std::string& name : r_.left_running)
        names += (names.empty() ? "" : ", ") + name;
      fail("processes left running", "none once the tool has ended",
           names + " (killed)");
    }
  }

 private:
  const scenario& s_;
  run_record& r_;
  deadline until_;
  std::string error_file_;
  subject tool_;
  int watch_ = -1;
};

// The trace lines of R split into images: each begins at an "nr_threads"
// line (the first at the first trace line).
std::vector<std::vector<trace_line>> images_of(const run_record& r) {
  std::vector<std::vector<trace_line>> images;
  for (const std::string& text : r.lines) {
    auto line = parse_trace_line(text);
    if (!line) continue;
    if (images.empty() || starts_with(line->message, "nr_threads = "))
      images.emplace_back();
    images.back().push_back(*line);
  }
  return images;
}

// "P.T: message", the way the subject writes it.
std::string shown(pid_t pid, pid_t tid, const std::string& message) {
  return std::to_string(pid) + "." + std::to_string(tid) + ": " + message;
}

// Lists NUMBERS with commas, "none" for none.
template <typename T>
std::string listed(const std::vector<T>& numbers) {
  if (numbers.empty()) return "none";
  std::string text;
  for (const T& n : numbers)
    text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

// The checks of one image's lines; fills GEN with what they show.
void check_image(const scenario& s, const run_record& r,
                 const run_settings& settings, size_t g,
                 const std::vector<trace_line>& lines, generation_facts& gen,
                 std::vector<failure>& failures) {
  const pid_t pid = r.subject_pid;
  const bool last = g + 1 == static_cast<size_t>(s.generations);
  const std::string exe = last ? r.program : settings.subject;
  const std::string image =
      "image " + std::to_string(g + 1) + " of " + std::to_string(s.generations);
  auto fail = [&](const std::string& what, const std::string& expected,
                  const std::string& seen) {
    failures.push_back({image + ": " + what, expected, seen});
  };
  // The start-up, line by line.
  std::vector<std::string> start{
      "nr_threads = " + std::to_string(s.workers),
      "master pid = " + std::to_string(r.master_tid),
      "master sig = " + std::to_string(r.readiness_signal),
      "timeout = " + std::to_string(s.alarm_seconds),
      "exec exe = " + exe,
      "creating " + std::to_string(s.workers) + " threads"};
  size_t at = 0;
  for (; at < start.size(); ++at) {
    if (at >= lines.size())
      return fail("start-up", shown(pid, pid, start[at]),
                  "the lines end before it");
    const trace_line& line = lines[at];
    if (line.message != start[at] || line.pid != pid || line.tid != pid)
      return fail("start-up line " + std::to_string(at + 1),
                  shown(pid, pid, start[at]),
                  shown(line.pid, line.tid, line.message));
  }
  std::set<pid_t> distinct;
  for (; at < lines.size() && lines[at].message == "created"; ++at) {
    const trace_line& line = lines[at];
    if (line.pid != pid || line.tid == pid || !distinct.insert(line.tid).second)
      fail("\"created\" line",
           "from a new worker thread of " + std::to_string(pid),
           shown(line.pid, line.tid, line.message));
    gen.workers.push_back(line.tid);
  }
  if (gen.workers.size() != static_cast<size_t>(s.workers))
    fail("\"created\" lines", std::to_string(s.workers),
         std::to_string(gen.workers.size()));
  for (const std::string& message :
       {"send sig " + std::to_string(r.readiness_signal) + " to pid " +
            std::to_string(r.master_tid),
        std::string("calling sigsuspend")}) {
    if (at >= lines.size())
      return fail("start-up", shown(pid, pid, message),
                  "the lines end before it");
    if (lines[at].message != message || lines[at].pid != pid ||
        lines[at].tid != pid)
      return fail("start-up", shown(pid, pid, message),
                  shown(lines[at].pid, lines[at].tid, lines[at].message));
    ++at;
  }
  // The master side: the readiness signal, from the subject.
  if (g < r.generations.size()) {
    const generation_record& driven = r.generations[g];
    if (!driven.ready)
      fail("readiness", "the readiness signal", "none");
    else if (driven.ready_from != pid)
      fail("readiness", "from pid " + std::to_string(pid),
           "from pid " + std::to_string(driven.ready_from));
  }
  // After the kit's signal: the relay's line, waits, and one exec line.
  pid_t last_worker = gen.workers.empty() ? 0 : gen.workers.back();
  pid_t exec_by = pid;
  if (s.send == command::interrupt_first_worker && !gen.workers.empty())
    exec_by = gen.workers.front();
  if (s.send == command::relay_main || s.send == command::relay_last_worker)
    exec_by = last_worker;
  pid_t relay_by = s.send == command::relay_last_worker ? last_worker : pid;
  bool relays =
      s.send == command::relay_main || s.send == command::relay_last_worker;
  int randoms = 0, execs = 0;
  for (; at < lines.size(); ++at) {
    const trace_line& line = lines[at];
    std::string text = shown(line.pid, line.tid, line.message);
    if (line.pid != pid) {
      fail("line after the signal", "from pid " + std::to_string(pid), text);
    } else if (starts_with(line.message, "random ")) {
      ++randoms;
      if (!relays || line.message != "random " + std::to_string(last_worker) ||
          line.tid != relay_by)
        fail("relay line",
             relays
                 ? shown(pid, relay_by, "random " + std::to_string(last_worker))
                 : "none",
             text);
    } else if (starts_with(line.message, "exec ")) {
      ++execs;
      gen.exec_tid = line.tid;
      gen.exec_path = line.message.substr(5);
      if (line.message != "exec " + exe || line.tid != exec_by)
        fail("exec line", shown(pid, exec_by, "exec " + exe), text);
    } else if (!(line.message == "calling sigsuspend" && line.tid == pid)) {
      fail("line after the signal", "a relay, a wait or the exec line", text);
    }
  }
  if (relays && randoms != 1)
    fail("relay lines", "one \"random\" line", std::to_string(randoms));
  if (execs != 1)
    fail("exec lines", "one, " + shown(pid, exec_by, "exec " + exe),
         std::to_string(execs));
  if (gen.exec_tid == 0) {
    gen.exec_tid = exec_by;
    gen.exec_path = exe;
  }
  gen.exec_fails = last && s.exec_fails;
}

// The checks of the probe's line.
void check_probe(const scenario& s, const run_record& r,
                 const run_settings& settings, std::vector<failure>& failures) {
  auto fail = [&](const std::string& what, const std::string& expected,
                  const std::string& seen) {
    failures.push_back({"probe: " + what, expected, seen});
  };
  const std::string* found = nullptr;
  for (const std::string& line : r.lines)
    if (line.find(probe_mark) != std::string::npos) found = &line;
  if (found == nullptr)
    return fail("its line", "the line of quarn-probe (the new image ran)",
                "none");
  std::string error;
  auto probe = parse_probe_line(*found, error);
  if (!probe)
    return fail("its line", "the probe's fields", error + ": " + *found);
  const pid_t pid = r.subject_pid;
  if (probe->token != r.token)
    fail("token", r.token + " (this run's)", probe->token);
  if (probe->pid != pid)
    fail("pid", std::to_string(pid) + " (the subject's)",
         std::to_string(probe->pid));
  if (probe->tid != pid)
    fail("tid", std::to_string(pid) + " (equal to the pid)",
         std::to_string(probe->tid));
  if (probe->tasks != std::vector<pid_t>{pid})
    fail("tasks", std::to_string(pid) + " alone", listed(probe->tasks));
  if (probe->comm != "quarn-probe") fail("comm", "quarn-probe", probe->comm);
  if (canonical(probe->exe) != canonical(settings.probe))
    fail("exe", canonical(settings.probe), probe->exe);
  if (r.subject_ppid != 0 && probe->ppid != r.subject_ppid)
    fail("ppid",
         std::to_string(r.subject_ppid) + " (the subject's parent at start)",
         std::to_string(probe->ppid));
  std::vector<int> blocked = expected_blocked(s);
  if (probe->blocked != blocked)
    fail("blocked signals", listed(blocked) + " (the exec'ing thread's mask)",
         listed(probe->blocked));
  if (!probe->pending.empty())
    fail("pending signals", "none", listed(probe->pending));
  if (s.alarm_seconds > 0) {
    if (!(probe->alarm > 0 && probe->alarm <= s.alarm_seconds))
      fail("alarm",
           "carried over: between 0 and " + std::to_string(s.alarm_seconds) +
               " s left",
           std::to_string(probe->alarm) + " s");
  } else if (probe->alarm != 0) {
    fail("alarm", "none", std::to_string(probe->alarm) + " s left");
  }
  std::vector<int> numbers;
  std::string extra;
  for (const auto& [fd, target] : probe->descriptors) {
    numbers.push_back(fd);
    if (fd > 2)
      extra +=
          (extra.empty() ? "" : ", ") + std::to_string(fd) + " -> " + target;
  }
  if (numbers != std::vector<int>{0, 1, 2})
    fail("descriptors", "0, 1 and 2 only",
         extra.empty() ? listed(numbers)
                       : listed(numbers) + "; leaked: " + extra);
}

}  // namespace

void end_every_run() {
  std::lock_guard<std::mutex> hold(children_lock);
  for (pid_t tool : active_tools) {
    for (pid_t pid : descendants(tool)) (void)kill(pid, SIGKILL);
    (void)kill(-tool, SIGKILL);
    (void)kill(tool, SIGKILL);
  }
}

void adopt_orphans(const std::vector<pid_t>& excluded) {
  std::lock_guard<std::mutex> hold(children_lock);
  own_children.insert(excluded.begin(), excluded.end());
  adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::string expand_placeholders(const std::string& text, const std::string& log,
                                const std::string& events) {
  std::string result;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, "{log}") == 0) {
      result += log;
      i += 5;
    } else if (text.compare(i, 8, "{events}") == 0) {
      result += events;
      i += 8;
    } else {
      result += text[i++];
    }
  }
  return result;
}

ending expected_ending(const scenario& s) {
  if (s.exec_fails) return {true, SIGABRT};
  if (s.alarm_seconds > 0) return {true, SIGALRM};
  return {false, probe_status};
}

std::vector<failure> check_ground_truth(const scenario& s, const run_record& r,
                                        const run_settings& settings,
                                        run_facts& facts) {
  std::vector<failure> failures;
  facts = {};
  facts.pid = r.subject_pid;
  facts.start_path = settings.subject;
  facts.end = expected_ending(s);
  std::vector<std::vector<trace_line>> images = images_of(r);
  if (images.empty()) {
    std::string first_error = r.error_text.substr(0, r.error_text.find('\n'));
    failures.push_back(
        {"the subject's start", "its configuration lines",
         std::string("no trace line at all; the tool ended with ") +
             (r.wait_status ? describe(ending_of(*r.wait_status))
                            : std::string("no status")) +
             (first_error.empty() ? ""
                                  : "; its standard error: " + first_error)});
    return failures;
  }
  for (size_t g = 0; g < static_cast<size_t>(s.generations); ++g) {
    generation_facts gen;
    if (g < images.size()) {
      check_image(s, r, settings, g, images[g], gen, failures);
    } else if (g == images.size()) {  // the first missing one says it all
      std::string missing = g + 1 == static_cast<size_t>(s.generations)
                                ? "image " + std::to_string(g + 1)
                                : "images " + std::to_string(g + 1) + " to " +
                                      std::to_string(s.generations);
      failures.push_back({missing + " of " + std::to_string(s.generations),
                          "their start-up lines",
                          "none: the image before did not exec into it"});
    }
    facts.generations.push_back(gen);
  }
  if (images.size() > static_cast<size_t>(s.generations))
    failures.push_back({"images",
                        std::to_string(s.generations) + " of quarn-exec",
                        std::to_string(images.size())});
  if (s.exec_fails) {
    if (r.error_text.find("execve: No such file or directory") ==
        std::string::npos)
      failures.push_back(
          {"the failed exec's report",
           "\"execve: No such file or directory\" on standard error",
           r.error_text.empty() ? std::string("nothing")
                                : r.error_text.substr(0, 300)});
  } else {
    check_probe(s, r, settings, failures);
  }
  if (!settings.tool_status_own) {
    if (!r.wait_status)
      failures.push_back({"status", describe(facts.end), "none"});
    else if (!(ending_of(*r.wait_status) == facts.end))
      failures.push_back({"status",
                          describe(facts.end) + " (the subject's own)",
                          describe(ending_of(*r.wait_status))});
  }
  return failures;
}

run_record run_scenario(const scenario& s, int run,
                        const run_settings& settings) {
  run_record r;
  r.scenario = s.id;
  r.run = run;
  const auto started = clock::now();
  const deadline until =
      started + std::chrono::milliseconds(static_cast<long long>(
                    settings.timeout_seconds * 1000 * s.timeout_scale));
  const std::string folder = make_run_folder();
  const std::string log = folder + "/log", events = folder + "/events";
  r.master_tid = own_tid();
  r.readiness_signal = readiness_signal();
  r.token = new_token();
  r.program = s.exec_fails ? folder + "/no-such-program" : settings.probe;
  for (const std::string& arg : settings.tool)
    r.command.push_back(expand_placeholders(arg, log, events));
  r.command.push_back(settings.subject);
  for (const std::string& arg : subject_arguments(
           s, settings, r.program, r.token, r.master_tid, r.readiness_signal))
    r.command.push_back(arg);

  // Drive it, then check what it showed.
  driver drive(s, r, until, folder + "/stderr");
  drive.run(r.command.front());
  r.seconds = std::chrono::duration<double>(clock::now() - started).count();
  if (r.timed_out) {
    std::string threads;
    for (const thread_state& t : r.threads) {
      std::string wchan = t.wchan.empty() ? "-" : t.wchan;
      threads += (threads.empty() ? "" : "; ") + std::to_string(t.tid) + " " +
                 t.state + " in " + wchan + " pending " + t.pending;
    }
    r.failures.insert(
        r.failures.begin(),
        failure{"timeout",
                "the run to end within " +
                    std::to_string(static_cast<int>(settings.timeout_seconds *
                                                    s.timeout_scale)) +
                    " s",
                "timed out waiting for " + r.waiting_for + "; last line: " +
                    (r.lines.empty() ? std::string("none") : r.lines.back()) +
                    (threads.empty() ? "" : "; threads: " + threads)});
  } else if (r.failures.empty()) {
    run_facts facts;
    std::vector<failure> truth = check_ground_truth(s, r, settings, facts);
    r.failures.insert(r.failures.end(), truth.begin(), truth.end());
    if (settings.adapter != adapter_kind::none) {
      event_list list =
          settings.adapter == adapter_kind::events   ? read_events_file(events)
          : settings.adapter == adapter_kind::strace ? read_strace_log(log)
          : settings.adapter == adapter_kind::perf   ? read_perf_log(log)
                                                     : event_list{};
      r.events = list.events;
      for (const std::string& error : list.errors)
        r.failures.push_back({"events", "a readable report", error});
      if (list.errors.empty()) {
        std::vector<failure> found = check_events(list.events, facts);
        for (failure& f : found) f.what = "events: " + f.what;
        r.failures.insert(r.failures.end(), found.begin(), found.end());
      }
    }
  }

  // Keep a failing run's files, then remove the folder.
  if (!r.failures.empty() && !settings.keep_dir.empty()) {
    std::string name = s.id;
    std::replace(name.begin(), name.end(), '/', '-');
    fs::path kept =
        fs::path(settings.keep_dir) / (name + "-run-" + std::to_string(run));
    std::error_code error;
    fs::create_directories(kept, error);
    std::ofstream(kept / "lines.txt") << [&] {
      std::string text;
      for (const std::string& line : r.lines) text += line + "\n";
      return text;
    }();
    for (const auto& entry : fs::directory_iterator(folder, error))
      fs::copy(entry.path(), kept / entry.path().filename(),
               fs::copy_options::overwrite_existing, error);
    r.kept = kept.string();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return r;
}

}  // namespace quarn::kit
