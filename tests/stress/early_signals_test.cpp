// SPDX-License-Identifier: MIT
// Signals that arrive during start-up, before the handlers exist: they get
// the action the process inherited, so the process ends by that signal (the
// default action) or goes on to exec, and never hangs.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "lines.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// One cell of the table: how many workers, after which trace line the
// master fires, which signal, and which action the process inherits for
// SIGINT and SIGUSR1.
struct cell {
  int workers;
  size_t fire_after;  // lines read before the signal goes out (1 = the first)
  int signal;
  bool inherit_ignore;
  std::string name() const {
    return std::string(sigabbrev_np(signal)) + " after line " + std::to_string(fire_after) +
           ", " + std::to_string(workers) + " workers, inherited " +
           (inherit_ignore ? "ignore" : "default");
  }
};

// The child's hook that has SIGINT and SIGUSR1 ignored when quarn-exec starts.
void inherit_ignore() {
  if (signal(SIGINT, SIG_IGN) == SIG_ERR || signal(SIGUSR1, SIG_IGN) == SIG_ERR) _exit(126);
}

// Counts in SEEN the trace lines of TRIAL that the program cannot have
// written: the start-up sequence up to the last "created" line, as far as it
// got, and after it only the waiting, relay and exec lines. Returns the
// number of "random" lines, and sets EXECS to the number of exec lines.
int check_lines(const std::vector<trace_line>& lines, const cell& one, pid_t pid,
                figures& seen, long trial, int& execs) {
  std::vector<std::string> expected = start_up_messages(one.workers, probe_path(), false);
  expected.pop_back();  // "send sig" follows the handlers: it belongs below
  const std::vector<pid_t> workers = workers_in(lines);
  const std::string relay =
      "random " + (workers.empty() ? std::string("0") : std::to_string(workers.back()));
  int relays = 0;
  execs = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const trace_line& line = lines[i];
    bool right = line.pid == pid;
    if (i < expected.size()) {
      right = right && line.message == expected[i] &&
              (line.message == "created") == (line.tid != pid);
    } else if (line.message == "send sig 0 to pid 0" || line.message == "calling sigsuspend") {
      right = right && line.tid == pid;
    } else if (line.message == relay) {
      ++relays;
    } else if (line.message == "exec " + probe_path()) {
      ++execs;
      // A relayed exec is the last worker's; a SIGINT's, any thread's.
      const bool relayed = relays > 0 && !one.inherit_ignore;
      right = right && (!relayed || (!workers.empty() && line.tid == workers.back()));
    } else {
      right = false;
    }
    seen.expect(right, trial,
                "line " + std::to_string(i) + " [" + std::to_string(line.tid) + ": " +
                    line.message + "]");
  }
  return relays;
}

// Counts the ending of TRIAL: the exec (the probe's exit 42, with its exec
// line) or, under the default action, death by the signal itself before the
// handlers were installed (so without the "send sig" line and any exec).
void count_ending(const std::optional<int>& status, const cell& one,
                  const std::vector<trace_line>& lines, int execs, figures& seen, long trial) {
  const auto counted = seen.record_ending(status, trial);
  if (!counted) return;
  const std::string& ending = *counted;
  const bool by_signal = WIFSIGNALED(*status) && WTERMSIG(*status) == one.signal;
  const bool after_handlers = std::any_of(lines.begin(), lines.end(), [](const trace_line& l) {
    return l.message.rfind("send sig ", 0) == 0;
  });
  // Under an ignore, an early signal taken late may race the master's own
  // SIGINT: two threads trace their exec, and the first exec ends the other.
  if (ending == "exit 42" && (execs == 1 || (one.inherit_ignore && execs == 2))) return;
  if (by_signal && !one.inherit_ignore && execs == 0 && !after_handlers) return;
  seen.count_fault(*status);
  seen.example(trial, "ended by " + ending + " with " + std::to_string(execs) + " exec lines" +
                          (after_handlers ? ", after the handlers" : ""));
}

// What a cell counts beside the figures: trials with a relay line, and
// trials where two exec lines raced.
struct extra_counts {
  long relays = 0;
  long raced = 0;
};

// One trial of ONE: starts the subject, fires the signal once the chosen
// line has been read and follows the process to its end. Under an inherited
// ignore the early signal may be dropped, so once start-up is complete the
// master sends SIGINT itself (a SIGINT that meets the probe instead stays
// blocked there). Ends when the subject has ended or at its deadline.
void early_signal(const cell& one, figures& seen, long trial, extra_counts& extra) {
  subject process =
      start({"-c", std::to_string(one.workers), probe_path()},
            {.state = {.before_exec = one.inherit_ignore ? std::function<void()>(inherit_ignore)
                                                         : nullptr}});
  std::vector<std::string> output;
  while (output.size() < one.fire_after) {
    auto line = process.read_line(after(5s));
    if (!line) break;
    output.push_back(*line);
  }
  process.signal_process(one.signal);
  if (one.inherit_ignore) {
    auto more = process.read_lines_until(": calling sigsuspend", after(5s));
    output.insert(output.end(), more.begin(), more.end());
    process.signal_process(SIGINT);  // not yet reaped: still this subject
  }
  auto rest = process.read_lines(after(5s));
  output.insert(output.end(), rest.begin(), rest.end());
  auto status = process.wait_exit(after(5s));

  std::vector<trace_line> lines = trace_part(output, seen, trial);
  int execs = 0;
  extra.relays += check_lines(lines, one, process.pid(), seen, trial, execs) > 0;
  extra.raced += execs == 2;
  count_ending(status, one, lines, execs, seen, trial);
  seen.expect(execs == 0 || probe_reported(output, process.pid()), trial,
              "exec line, but no report from the probe");
}

TEST(EarlySignals, BeforeTheHandlersGetTheInheritedAction) {
  std::vector<cell> cells;
  for (bool ignore : {false, true})
    for (int signal : {SIGINT, SIGUSR1})
      // The first line; "creating"; each "created" line, the last of which
      // comes just before the handlers are installed.
      for (auto [workers, fire_after] : {std::pair{2, 1}, std::pair{2, 6}, std::pair{2, 7},
                                         std::pair{2, 8}, std::pair{50, 1}, std::pair{50, 30},
                                         std::pair{50, 56}})
        cells.push_back({workers, static_cast<size_t>(fire_after), signal, ignore});
  long by_signal = 0, exec = 0;
  for (const cell& one : cells) {
    SCOPED_TRACE(one.name());
    extra_counts extra;
    figures seen = run_trials(one.name(), {.least = 80}, [&](figures& seen, long trial) {
      early_signal(one, seen, trial, extra);
    });
    printf("  of them %ld with a relay line, %ld with two racing exec lines\n", extra.relays,
           extra.raced);
    by_signal += seen.endings[describe(ending{true, one.signal})];
    exec += seen.endings["exit 42"];
  }
  printf("in all: %ld ended by the early signal, %ld by the exec\n", by_signal, exec);
  fflush(stdout);
}

}  // namespace
}  // namespace quarn::testing
