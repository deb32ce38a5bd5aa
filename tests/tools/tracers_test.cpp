// SPDX-License-Identifier: MIT
// Real tracers as masters: the program under strace -f and under gdb, each
// following the relayed exec to the probe's normal exit.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lines.h"
#include "system.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// The subject under a tracer: its trace lines up to its first wait, its
// process id and workers read off them.
struct traced_subject {
  std::vector<std::string> lines;
  pid_t pid = 0;
  std::vector<pid_t> workers;
};

// Reads the tracer's output until the subject's "calling sigsuspend" line
// and finds the subject's pid and workers in the trace lines met so far.
traced_subject read_start_up(subject& tracer, deadline until) {
  traced_subject found;
  found.lines = tracer.read_lines_until(": calling sigsuspend", until);
  std::vector<trace_line> traced;
  for (const std::string& text : found.lines)
    if (auto line = parse_trace_line(text)) traced.push_back(*line);
  if (!traced.empty() && traced.back().message == "calling sigsuspend") {
    found.pid = traced.back().pid;
    found.workers = workers_in(traced);
  }
  return found;
}

// True if strace's report REPORT has the line "PID   EVENT" (the pid
// column is padded with spaces).
bool strace_reports(const std::string& report, pid_t pid, const std::string& event) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = std::to_string(pid) + " ";
    if (line.rfind(prefix, 0) != 0) continue;
    size_t text = line.find_first_not_of(' ', prefix.size());
    if (text != std::string::npos && line.compare(text, std::string::npos, event) == 0) return true;
  }
  return false;
}

// Ends the subject of a tracer that did not follow it to its end. The
// subject is this test's grandchild; its alarm (-t) is the second guard.
void end_orphan(pid_t pid, bool ended) {
  if (pid > 0 && !ended) (void)kill(pid, SIGKILL);
}

// What a tracer wrote after its subject's start-up, and how it ended.
struct tracer_end {
  std::vector<std::string> rest;
  std::optional<int> status;
};

// Sends SIGUSR1 to the subject TRACED, then reads TRACER's lines to their
// end and reaps it; a subject it left running is killed. Nothing if the
// signal could not be sent (the test has failed).
std::optional<tracer_end> relay_and_follow(subject& tracer, const traced_subject& traced) {
  if (kill(traced.pid, SIGUSR1) != 0) {
    ADD_FAILURE() << "kill: " << strerror(errno);
    return std::nullopt;
  }
  tracer_end end;
  end.rest = tracer.read_lines(after(15s));
  end.status = tracer.wait_exit(after(15s));
  end_orphan(traced.pid, end.status.has_value());
  return end;
}

// Counts in SEEN the lines of the subject PID that are torn (they begin as
// its trace lines but are not whole ones), and returns whether its last
// worker LAST traced the exec of the probe and the probe reported.
bool check_traced_lines(const std::vector<std::string>& lines, pid_t pid, pid_t last,
                        figures& seen, long trial) {
  bool exec_by_last = false;
  const std::string own = std::to_string(pid) + ".";
  for (const std::string& text : lines) {
    if (text.find(own) == std::string::npos) continue;
    auto line = parse_trace_line(text);
    if (!line || line->pid != pid) {
      ++seen.malformed;
      seen.example(trial, "torn line [" + text.substr(0, 200) + "]");
    } else {
      exec_by_last = exec_by_last || (line->message == "exec " + probe_path() && line->tid == last);
    }
  }
  return exec_by_last && probe_reported(lines, pid);
}

// One trial under strace -f: SIGUSR1 to the subject, then strace must report
// the old leader superseded by execve in the last worker, and pass on the
// probe's exit status.
void under_strace(const std::string& strace, figures& seen, long trial) {
  temporary_file log;
  subject tracer = spawn(strace, {"strace", "-f", "-o", log.path, subject_path(), "-c", "2",
                                  "-t", "50", probe_path()});
  traced_subject traced = read_start_up(tracer, after(15s));
  if (traced.pid == 0 || traced.workers.size() != 2) {
    ++seen.hangs;
    seen.example(trial, "no start-up with two workers under strace");
    return;
  }
  auto ended = relay_and_follow(tracer, traced);
  if (!ended) return;
  const auto& [rest, status] = *ended;
  seen.expect_ending(status, "exit 42", trial, "the tracer ");  // strace passes the probe's on

  const std::string report = log.text();
  const std::string superseded =
      "+++ superseded by execve in pid " + std::to_string(traced.workers.back()) + " +++";
  const bool followed = check_traced_lines(rest, traced.pid, traced.workers.back(), seen, trial) &&
                        strace_reports(report, traced.pid, superseded) &&
                        strace_reports(report, traced.pid, "+++ exited with 42 +++");
  if (!followed)
    seen.count_wrong(trial, "missing exec line, probe report or strace's [" + superseded +
                                "]; strace " + describe_run(status, tracer.read_error(after(1s)), rest));
}

TEST(Tracers, StraceReportsTheLeaderSupersededByTheLastWorker) {
  const std::string strace = find_tool("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed; .ci/run installs it";
  figures seen = run_trials("under strace -f",
                            {.least = 20, .most = 100, .extra_time = 30s, .most_hangs = 1},
                            [&](figures& seen, long trial) { under_strace(strace, seen, trial); });
  EXPECT_EQ(seen.endings["exit 42"], seen.trials);
}

// One trial under gdb in batch mode, with SIGINT, SIGUSR1 and the readiness
// signal passed through: the readiness signal reaches this master, SIGUSR1
// relays, and gdb reports the exec and follows it to the probe's exit.
void under_gdb(const std::string& gdb, figures& seen, long trial) {
  const std::string readiness = "SIG" + std::to_string(readiness_signal());
  std::vector<std::string> argv{"gdb", "-nx", "-batch", "-q",
                                "-iex", "set debuginfod enabled off",
                                "-ex", "set startup-with-shell off",
                                "-ex", "handle SIGINT nostop noprint pass",
                                "-ex", "handle SIGUSR1 nostop noprint pass",
                                "-ex", "handle " + readiness + " nostop noprint pass",
                                "-ex", "run",
                                "--args"};
  for (const std::string& arg :
       command_line({"-c", "2", "-t", "50", probe_path()}, readiness::asked, subject_path()))
    argv.push_back(arg);
  subject tracer = spawn(gdb, argv);
  traced_subject traced = read_start_up(tracer, after(15s));
  if (traced.pid == 0 || traced.workers.size() != 2 || !wait_readiness(traced.pid, -1, soon()).has_value()) {
    ++seen.hangs;
    seen.example(trial, "no start-up with two workers and readiness under gdb");
    end_orphan(traced.pid, false);
    return;
  }
  auto ended = relay_and_follow(tracer, traced);
  if (!ended) return;
  const auto& [rest, status] = *ended;
  seen.expect_ending(status, "exit 0", trial, "the tracer ");

  const std::string pid = std::to_string(traced.pid);
  const std::string executing = "process " + pid + " is executing new program: " + probe_path();
  // gdb gives the exit code in octal: 052 is 42.
  const std::string exited = "[Inferior 1 (process " + pid + ") exited with code 052]";
  const bool reported = std::find(rest.begin(), rest.end(), executing) != rest.end() &&
                        std::find(rest.begin(), rest.end(), exited) != rest.end();
  if (!check_traced_lines(rest, traced.pid, traced.workers.back(), seen, trial) || !reported) {
    std::string all;
    for (const std::string& line : rest) all += "\n    " + line;
    seen.count_wrong(trial, "missing exec line, probe report or gdb's [" + executing +
                                  "] and [" + exited + "] in:" + all + "\n  gdb " +
                                  describe_run(status, tracer.read_error(after(1s)), {}));
  }
}

TEST(Tracers, GdbFollowsTheRelayedExecToANormalExit) {
  const std::string gdb = find_tool("gdb");
  if (gdb.empty()) GTEST_SKIP() << "gdb is not installed; .ci/run installs it";
  figures seen = run_trials("under gdb", {.least = 20, .most = 30, .extra_time = 25s, .most_hangs = 1},
                            [&](figures& seen, long trial) { under_gdb(gdb, seen, trial); });
  EXPECT_EQ(seen.endings["exit 0"], seen.trials);
}

}  // namespace
}  // namespace quarn::testing
