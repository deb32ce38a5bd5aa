// SPDX-License-Identifier: MIT
// Signal storms at volume: SIGINT the instant the readiness signal arrives,
// and bursts of SIGUSR1 at the main thread while the relay goes on.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lines.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// Checks the lines after the start-up of TRIAL: exactly one "exec EXE", by
// a thread in EXECUTORS, and otherwise only the kinds ALLOWED (whole
// messages, each by the thread that may write it). Lines of other threads
// may follow the exec line: they run until the exec has ended them.
void check_rest(const std::vector<trace_line>& lines, size_t from,
                const std::vector<std::pair<std::string, pid_t>>& allowed,
                const std::vector<pid_t>& executors, const std::string& exe,
                figures& seen, long trial) {
  int execs = 0;
  for (size_t i = from; i < lines.size(); ++i) {
    const trace_line& line = lines[i];
    if (line.message == "exec " + exe) {
      ++execs;
      if (std::find(executors.begin(), executors.end(), line.tid) != executors.end()) continue;
    } else if (std::find(allowed.begin(), allowed.end(), std::pair{line.message, line.tid}) !=
               allowed.end()) {
      continue;
    }
    ++seen.wrong;
    seen.example(trial, "unexpected line [" + std::to_string(line.pid) + "." +
                            std::to_string(line.tid) + ": " + line.message + "]");
  }
  if (execs != 1) {
    ++seen.wrong;
    seen.example(trial, std::to_string(execs) + " lines [exec " + exe + "], not one");
  }
}

// One trial: quarn-exec with WORKERS workers gets SIGINT the moment its
// readiness signal is taken, and must exec the probe, whichever thread
// takes it. Ends when the subject has ended or its deadline has passed.
void interrupt_at_readiness(int workers, figures& seen, long trial) {
  subject process = start({"-c", std::to_string(workers), probe_path()}, {readiness::asked});
  if (!process.wait_ready(after(5s))) {
    ++seen.hangs;
    seen.example(trial, "no readiness signal");
    return;
  }
  process.signal_process(SIGINT);
  auto output = process.read_lines(after(5s));
  seen.expect_ending(process.wait_exit(after(5s)), "exit 42", trial);

  std::vector<trace_line> lines = trace_part(output, seen, trial);
  size_t rest = check_start_up(lines, start_up_messages(workers, probe_path()),
                               process.pid(), seen, trial);
  std::vector<pid_t> threads = workers_in(lines);
  threads.push_back(process.pid());  // any thread may take a process's SIGINT
  check_rest(lines, rest, {{"calling sigsuspend", process.pid()}}, threads,
             probe_path(), seen, trial);
  seen.expect(probe_reported(output, process.pid()), trial,
              "the probe did not report with the same pid");
}

TEST(Storm, InterruptTheInstantReadinessArrives) {
  // At least 2,000 trials each, more as the time allows.
  for (int workers : {0, 2}) {
    const std::string name = "SIGINT at readiness, " + std::to_string(workers) + " workers";
    SCOPED_TRACE(name);
    figures seen = run_trials(name, {.least = 2000, .most = 4000, .extra_time = 23s},
                              [&](figures& seen, long trial) {
                                interrupt_at_readiness(workers, seen, trial);
                              });
    EXPECT_EQ(seen.endings["exit 42"], seen.trials);
  }
}

// One trial of a SIGUSR1 burst of BURST signals at the main thread of a
// subject with two workers. The last worker, the relay's target, is held by
// this master with ptrace, so its SIGINT stops it while the burst goes on;
// it is let go with that SIGINT only once every signal has been sent. Why:
// a signal still in flight at the exec would meet the new image, whose
// handlers have been reset, and end it by SIGUSR1. That is the master's
// doing, and accepting it as an ending would let a relay that never execs
// pass unnoticed. Held this way, nothing is in flight at the exec (signals
// still pending for the old main thread die with it), so the only right
// ending is the probe's exit status, and that is what is checked.
void burst_at_main_thread(int burst, figures& seen, long trial, long& relays) {
  subject process = start({"-c", "2", probe_path()}, {readiness::asked});
  if (!process.wait_ready(after(5s))) {
    ++seen.hangs;
    seen.example(trial, "no readiness signal");
    return;
  }
  auto start_up = process.read_lines_until(": calling sigsuspend", after(5s));
  std::vector<trace_line> first = trace_part(start_up, seen, trial);
  std::vector<pid_t> workers = workers_in(first);
  if (workers.size() != 2) {
    seen.count_wrong(trial, std::to_string(workers.size()) + " workers, not 2");
    return;
  }
  const pid_t pid = process.pid(), target = workers.back();
  if (ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "PTRACE_SEIZE: " << strerror(errno);
    return;
  }
  for (int i = 0; i < burst; ++i)
    if (syscall(SYS_tgkill, pid, pid, SIGUSR1) != 0) {
      ADD_FAILURE() << "tgkill: " << strerror(errno);
      break;
    }
  const int stop = traced_stop(target, after(5s));
  if (stop != SIGINT) {
    ++seen.hangs;
    seen.example(trial, stop != 0 ? std::string("relay target stopped by ") + sigabbrev_np(stop)
                                  : std::string("the relayed SIGINT never stopped its target"));
    return;
  }
  if (ptrace(PTRACE_DETACH, target, nullptr, SIGINT) != 0) {
    ADD_FAILURE() << "PTRACE_DETACH: " << strerror(errno);
    return;
  }
  auto output = process.read_lines(after(5s));
  seen.expect_ending(process.wait_exit(after(5s)), "exit 42", trial);

  std::vector<std::string> all = start_up;
  all.insert(all.end(), output.begin(), output.end());
  std::vector<trace_line> lines = trace_part(all, seen, trial);
  size_t rest = check_start_up(lines, start_up_messages(2, probe_path()), pid, seen, trial);
  const std::string relay = "random " + std::to_string(target);
  // The main thread's wait ends only when a relay has run in it, so two
  // wait lines without a relay between them are one line written twice: a
  // handler that ran inside the stream's update of the line before.
  bool waiting = false;  // the first wait line here is the start-up's own
  for (size_t i = rest; i < lines.size(); ++i) {
    relays += lines[i].message == relay;
    if (lines[i].message == relay) waiting = false;
    if (lines[i].message != "calling sigsuspend") continue;
    seen.expect(!waiting, trial, "a wait line written twice, at line " + std::to_string(i));
    waiting = true;
  }
  check_rest(lines, rest, {{"calling sigsuspend", pid}, {relay, pid}}, {target},
             probe_path(), seen, trial);
  seen.expect(probe_reported(output, pid), trial, "the probe did not report with the same pid");
}

TEST(Storm, RelayBurstsAtTheMainThread) {
  constexpr int burst = 256;
  const std::string name = "SIGUSR1 bursts of " + std::to_string(burst) + ", 2 workers";
  long relays = 0;
  figures seen = run_trials(name, {.least = 1000, .most = 4000, .extra_time = 45s},
                            [&](figures& seen, long trial) {
                              burst_at_main_thread(burst, seen, trial, relays);
                            });
  printf("%s: %ld signals sent, %ld relay lines\n", name.c_str(), seen.trials * burst, relays);
  EXPECT_EQ(seen.endings["exit 42"], seen.trials);
  EXPECT_GE(relays, seen.trials) << "each trial relays at least once";
}

}  // namespace
}  // namespace quarn::testing
