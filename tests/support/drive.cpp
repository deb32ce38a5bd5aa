// SPDX-License-Identifier: MIT
// Driving a run of quarn-exec to its end.
#include "drive.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "lines.h"

namespace quarn::testing {
namespace {

// True if the main thread of PID waits in sigsuspend, as /proc says.
bool main_thread_waits(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("sigsuspend") != std::string::npos;
}

}  // namespace

std::string describe(const run_result& run) {
  return describe_run(run.status, run.error, run.output);
}

bool wait_for_start_up(subject& process, pid_t& pid, std::vector<std::string>& seen,
                       deadline until) {
  // A failed write may lose the line that says the wait has begun, so the
  // lines are read in short slices and /proc is asked between them.
  for (;;) {
    const deadline slice = std::min(until, after(100ms));
    while (auto line = process.read_line(slice)) {
      seen.push_back(*line);
      auto parsed = parse_trace_line(*line);
      // The first trace line names the process, whatever was guessed.
      if (parsed && seen.size() == 1) pid = parsed->pid;
      if (parsed && parsed->pid == pid && parsed->message == "calling sigsuspend") return true;
    }
    if (pid > 0 && main_thread_waits(pid)) return true;
    if (clock::now() >= until || process.wait_exit(after(0ms))) return false;
    // Output that has ended returns at once: the subject has a slice to end.
    if (!process.read_line(after(0ms))) (void)process.wait_exit(slice);
  }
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
    (void)syscall(SYS_tgkill, run.pid, to, signal);
    if (resend && !process.wait_exit(std::min(until, after(2s))) && alive(run.pid)) {
      run.relay_resent = true;
      (void)syscall(SYS_tgkill, run.pid, to, signal);
    }
  }
  for (std::string& line : process.read_lines(until)) run.output.push_back(std::move(line));
  run.error = process.read_error(until);
  run.status = process.wait_exit(until);
  return run;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(") ");
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> ids;
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  for (pid_t child; file >> child;) ids.push_back(child);
  return ids;
}

}  // namespace quarn::testing
