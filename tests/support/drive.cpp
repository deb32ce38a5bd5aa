// SPDX-License-Identifier: MIT
// Driving a run of quarn-exec to its end.
#include "drive.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "lines.h"

namespace quarn::testing {
namespace {

// True if the main thread of PID waits in sigsuspend, as /proc says.
bool main_thread_waits(pid_t pid) {
  return read_file(proc_path(pid) + "/wchan").find("sigsuspend") != std::string::npos;
}

// Where thread TID of PID sleeps and how many times it has gone to sleep,
// from /proc; the same text again means it has not woken in between. Empty
// if it cannot be read.
std::string sleep_of(pid_t pid, pid_t tid) {
  auto switches = status_field(pid, "voluntary_ctxt_switches", tid);
  if (!switches) return "";
  return read_file(proc_path(pid, tid) + "/wchan") + " " + *switches;
}

}  // namespace

std::string describe(const run_result& run) {
  return describe_run(run.status, run.error, run.output);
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

run_result drive(subject& process, operation relay, deadline until, pid_t pid,
                 const std::function<void(pid_t, const std::vector<pid_t>&)>& at_wait,
                 bool resend) {
  run_result run;
  run.pid = pid;
  const bool waiting = wait_for_start_up(process, run.pid, run.output, until);
  std::vector<pid_t> workers = workers_in(run.output, run.pid);
  if (waiting && at_wait) at_wait(run.pid, workers);
  const pid_t signalled = roles_of(relay, run.pid, workers).signalled;
  if (waiting && relay != operation::none) {
    // Without its worker, the signal goes to the main thread, whose relay
    // then has no target.
    const pid_t to = signalled != 0 ? signalled : run.pid;
    const int signal = signal_of(relay);
    const std::string asleep = sleep_of(run.pid, to);
    (void)syscall(SYS_tgkill, run.pid, to, signal);
    // Sent again only to a thread that has not woken since: if the first is
    // still pending, the second merges with it; if the thread has woken, it
    // has taken the signal, and a second one would be a second relay.
    if (resend && !process.wait_exit(std::min(until, after(2s))) && !ended(run.pid) &&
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

}  // namespace quarn::testing
