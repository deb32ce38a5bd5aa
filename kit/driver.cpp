// SPDX-License-Identifier: MIT
// Drives one run: starts the tool in a session of its own, reads the
// subject's lines, takes its readiness signal, sends the scenario's signals,
// waits for the end, and leaves nothing running.
#include "driver.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "operation.h"
#include "pid_map.h"
#include "proc.h"
#include "readiness.h"
#include "reaper.h"
#include "spawn.h"
#include "trace_lines.h"

namespace quarn::kit {

namespace {

using namespace std::chrono_literals;

// Throws the kit's own failure, naming WHAT and errno.
[[noreturn]] void kit_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// One run being driven.
class driver {
 public:
  // ERROR_FILE is where the tool's standard error goes.
  driver(const scenario& s, run_record& r, deadline until,
         std::string error_file, run_hooks* hooks)
      : s_(s), r_(r), until_(until), error_file_(std::move(error_file)),
        hooks_(hooks) {}

  // Starts the tool, drives every image and waits for the end.
  void run(const std::string& exe) {
    int error_fd = open(error_file_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (error_fd < 0) kit_failure("open " + error_file_);
    start_options options;
    options.error_closed = true;
    options.ignored = s_.inherited.ignored;
    options.blocked = s_.inherited.blocked;
    // In the child: standard error to the run's file (which nothing has to
    // drain, whatever the tool writes); a session, so a process group, of
    // its own, away from quarn-check's terminal; killed should quarn-check's
    // job thread end first; and no descriptor but 0 to 2, whatever
    // quarn-check itself was started with, and the one the scenario hands on.
    options.shared_memory = true;  // what follows only makes system calls
    options.own_pid_namespace = s_.own_pid_namespace;
    options.before_exec = [error_fd, handed = r_.handed] {
      if (dup2(error_fd, STDERR_FILENO) < 0 || setsid() < 0 ||
          prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || !keep_only(handed))
        _exit(126);
    };
    drop_readiness();
    // Every process of the run inherits the run's mark, by which what it
    // leaves behind is told from what other runs leave.
    options.environment_added = {run_mark(r_.token)};
    tool_ = start_tool([&] { return spawn(exe, r_.command, options); }, r_.token);
    close(error_fd);
    r_.tool_pid = tool_.pid();
    // A run the kit gave up on (a readiness or a signal that went wrong)
    // would wait for ever: it is ended at once. One whose output ended
    // early is waited for like any other, so its status is its own.
    bool driven = drive();
    if (driven) read_rest();
    bool abandoned = !driven && (!r_.failures.empty() || given_up_);
    if (!r_.timed_out && !abandoned && !tool_.wait_ended(until_))
      timeout("the tool to exit after the subject's output ended");
    finish(!r_.timed_out && !abandoned);
  }

 private:
  // Drives every image; false if the run had to be abandoned.
  bool drive() {
    for (int g = 0; g < s_.generations; ++g) {
      generation_record gen;
      gen.first_line = r_.lines.size();
      r_.generations.push_back(gen);
      if (!start_up_lines()) {
        if (r_.lines.size() == gen.first_line) output_gone_while_ready();
        return false;
      }
      if (!take_readiness(r_.generations.back())) return false;
      if (g == 0 && hooks_ != nullptr &&
          (!hooks_->ready(r_, workers()) || !still_waiting())) {
        given_up_ = true;
        return false;
      }
      if (s_.form == shape::zombie && !leader_is_zombie()) return false;
      if (!send_command(r_.generations.back())) return false;
    }
    return true;
  }

  // The next line of standard output into the record, and into the trace
  // lines; false at its end or at the deadline (a timeout, waiting for WHAT).
  bool next_line(const char* what) {
    auto line = tool_.read_line(until_);
    if (line) {
      // A terminal between the tool and the subject (script, expect, a
      // debugger's tty) ends each line in "\r\n": the line is the same.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      r_.lines.push_back(*line);
      start_up_done_ = trace_.take(*line);
      if (r_.subject_pid == 0 && trace_.pid() != 0) find_subject();
      return true;
    }
    if (clock::now() >= until_) timeout(what);
    return false;
  }

  // The subject's host ids, from the process id of its first line, which
  // in a pid namespace of its own names another process of the host, or
  // none. One not found (gone already) keeps the ids its lines give.
  void find_subject() {
    if (auto found = pid_map::find(trace_.pid(), r_.tool_pid)) r_.ids = *found;
    r_.subject_pid = r_.ids.host_pid() != 0 ? r_.ids.host_pid() : trace_.pid();
  }

  // The current image's workers, by their host ids.
  std::vector<pid_t> workers() const {
    std::vector<pid_t> ids;
    for (pid_t worker : trace_.workers()) ids.push_back(r_.ids.host(worker));
    return ids;
  }

  // Reads the current image's lines up to the end of its start-up; false
  // if the output ended first.
  bool start_up_lines() {
    while (next_line("the subject's start-up lines"))
      if (start_up_done_) return true;
    return false;
  }

  // The output ended before an image's first line. If the subject is ready
  // all the same (its readiness signal comes while the tool runs on), the
  // tool closed or redirected its standard output: said at once, instead
  // of waiting for a tool that waits for a command. Else the tool ended,
  // and its end is judged as it is.
  void output_gone_while_ready() {
    if (tool_.ended()) return;
    // In the pid namespace the kit made, the readiness signal cannot reach
    // it: the subject's idle threads stand for it.
    auto from = s_.own_pid_namespace ? idle_in_namespace()
                                     : wait_readiness(0, tool_.pidfd(), until_);
    if (!from) return;
    if (r_.subject_pid == 0) r_.subject_pid = *from;  // it did start
    fail("output",
         "the subject's trace lines on the standard output the tool was "
         "given",
         "none: it ended before the first line while the subject (pid " +
             std::to_string(*from) +
             (s_.own_pid_namespace ? ") was ready, its threads idle"
                                   : ") sent its readiness") +
             "; the tool closed or redirected the subject's standard output");
  }

  // The tool or a descendant of it that is quarn-exec with every thread
  // made (its workers and the main one) and asleep: what a subject ready in
  // a pid namespace looks like, whose readiness signal cannot come. Its
  // host id once one is, nothing if the tool ends or the deadline comes.
  std::optional<pid_t> idle_in_namespace() {
    const size_t threads = static_cast<size_t>(s_.workers) + 1;
    for (;;) {
      std::vector<pid_t> candidates = descendants(r_.tool_pid);
      candidates.insert(candidates.begin(), r_.tool_pid);
      for (pid_t pid : candidates) {
        const std::vector<thread_state> states = thread_states(pid, threads + 1);
        if (read_file("/proc/" + std::to_string(pid) + "/comm") == "quarn-exec\n" &&
            states.size() == threads &&
            std::all_of(states.begin(), states.end(), [](const thread_state& t) {
              return t.state.rfind("S ", 0) == 0;
            }))
          return pid;
      }
      if (tool_.ended() || clock::now() >= until_) return std::nullopt;
      const timespec pause{0, 1'000'000};  // its start takes a moment
      (void)nanosleep(&pause, nullptr);
    }
  }

  // Takes the readiness signal, then checks that its sender is the
  // tool's. In a pid namespace where the kit has no id, the subject's
  // signal reaches no one, and its line, written once it is sent, stands
  // for it; the image's new workers are mapped to host ids then.
  bool take_readiness(generation_record& gen) {
    if (r_.ids.separate()) {
      gen.ready = gen.ready_by_line = true;
      r_.ids.read_threads();
    } else if (!wait_for_readiness(gen)) {
      return false;
    }
    if (!descends_from(r_.subject_pid, r_.tool_pid)) {
      fail("readiness",
           "from the process the kit started or one of its descendants",
           "from " + name_of(r_.subject_pid) +
               ", which is neither; no signal sent to it");
      return false;
    }
    if (r_.generations.size() == 1) {
      r_.subject_ppid = stat_of(r_.subject_pid).parent;
      r_.ids.read_process(r_.subject_ppid);
      if (!send_inherited()) return false;
    }
    return true;
  }

  // Waits for the readiness signal: it was sent before the "calling
  // sigsuspend" line was written, so it is here unless the tool held it
  // back; it must come from the process the lines name.
  bool wait_for_readiness(generation_record& gen) {
    auto from = wait_readiness(0, tool_.pidfd(), until_);
    if (!from) {
      if (clock::now() >= until_) {
        timeout("the readiness signal");
      } else {
        fail("readiness",
             "the readiness signal from pid " + std::to_string(r_.subject_pid),
             "none; the tool ended first");
      }
      return false;
    }
    gen.ready = true;
    gen.ready_from = *from;
    if (gen.ready_from != r_.subject_pid) {
      fail("readiness",
           "from pid " + std::to_string(r_.subject_pid) +
               " (the subject's lines)",
           "from pid " + std::to_string(gen.ready_from));
      return false;
    }
    return true;
  }

  // The zombie shape's main thread ends once it is ready: the command waits
  // until /proc shows the leader a zombie (State: Z), so that the exec
  // comes from a process whose main thread has ended; false if it never
  // does.
  bool leader_is_zombie() {
    for (;;) {
      const char state = stat_of(r_.subject_pid).state;
      if (state == 'Z') return true;
      if (state == 0 || tool_.ended()) {
        fail("zombie", "the main thread ended and a zombie (State: Z)",
             "the process ended first");
        return false;
      }
      if (clock::now() >= until_) {
        timeout("the main thread's end (State: Z in /proc/" +
                std::to_string(r_.subject_pid) + "/status)");
        return false;
      }
      const timespec pause{0, 1'000'000};  // the exit is a moment away
      (void)nanosleep(&pause, nullptr);
    }
  }

  // Sends the thread that will exec the signals it is to hold pending: it
  // blocks them, so they wait there, and survive its exec. (Sent to the
  // process, they would go to the main thread, whose wait blocks nothing.)
  bool send_inherited() {
    const pid_t pid = r_.subject_pid;
    const pid_t execs = roles_of(s_.send, pid, workers()).execs;
    for (int signal : s_.inherited.pending)
      if (syscall(SYS_tgkill, pid, execs, signal) != 0) {
        fail("signal",
             "thread " + r_.ids.shown(execs) + " to hold signal " +
                 std::to_string(signal),
             std::string("tgkill failed: ") + strerror(errno));
        return false;
      }
    return true;
  }

  // True if the subject has written nothing since its readiness but another
  // "calling sigsuspend" (an attach may interrupt the wait, which it then
  // starts again): it still waits for the kit's signal. Another line is
  // said, with what could have made it (a tool that signals it itself).
  bool still_waiting() {
    std::optional<std::string> line;
    for (int read = 0; read < 1000; ++read) {  // what is there, no more
      line = tool_.read_line(clock::now());
      if (!line) return true;
      r_.lines.push_back(*line);
      start_up_done_ = trace_.take(*line);
      if (!line->ends_with(": calling sigsuspend")) break;
    }
    fail("signal",
         "the subject still waiting for the kit's signal once the tool was "
         "ready",
         "it had gone on before the kit signalled it: \"" + *line +
             "\" (did the tool signal it?)");
    return false;
  }

  // Sends the scenario's signal to the thread it names.
  bool send_command(generation_record& gen) {
    const pid_t pid = r_.subject_pid;
    const pid_t target = roles_of(s_.send, pid, workers()).signalled;
    if (target == 0) {
      fail("workers", std::to_string(s_.workers) + " \"created\" lines",
           "none: no worker to signal");
      return false;
    }
    gen.target = target;
    gen.signal = signal_of(s_.send);
    if (syscall(SYS_tgkill, pid, target, gen.signal) != 0) {
      fail("signal",
           "thread " + r_.ids.shown(target) + " of " + r_.ids.shown(pid) +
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

  // Records a timeout: what it waited for, the last line, the threads.
  void timeout(const std::string& what) {
    if (r_.timed_out) return;
    r_.timed_out = true;
    r_.waiting_for = what;
    if (tool_.ended())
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
    if (!ended_normally && !tool_.ended()) end_tool(r_.tool_pid);
    // The tool has ended but is not reaped: its pid, and so its group's
    // id, cannot have been taken by another process.
    r_.left_running = end_group(r_.tool_pid, ended_normally);
    r_.wait_status = tool_.wait_exit(after(10'000ms));
    // What the tool left behind after its group: handed to the kit, which
    // then knows how the subject ended if it was among them.
    std::map<pid_t, int> own_ends;
    for (std::string& name : end_orphans(r_.tool_pid, &own_ends))
      r_.left_running.push_back(std::move(name));
    auto subject_end = own_ends.find(r_.subject_pid);
    if (r_.subject_pid != 0 && subject_end != own_ends.end())
      r_.subject_status = subject_end->second;
    r_.error_text = read_file(error_file_);
    r_.images = trace_.images();
    if (hooks_ != nullptr) hooks_->ended(r_);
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
  trace_reader trace_;          // the subject's trace lines, as they come
  bool start_up_done_ = false;  // the last line ended an image's start-up
  run_hooks* hooks_;
  bool given_up_ = false;  // the hooks abandoned the run
};

}  // namespace

void drive(const scenario& s, run_record& r, deadline until,
           const std::string& error_file, run_hooks* hooks) {
  driver(s, r, until, error_file, hooks).run(r.command.front());
}

}  // namespace quarn::kit
