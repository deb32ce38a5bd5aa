// SPDX-License-Identifier: MIT
// The program under the tools a suite runs it under, valgrind (three ways),
// ltrace and lldb: each must follow the exec that the last worker issues
// after a SIGUSR1, to the probe's exit with the same process id.
#include <signal.h>
#include <stdlib.h>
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

// The subject's command line in every row: two workers, the readiness
// signal to this thread, an alarm as the last guard, the probe as new image.
std::vector<std::string> subject_args() {
  return command_line({"-c", "2", "-t", "50", probe_path()}, readiness::asked, subject_path());
}

// LINE without the carriage return that ends it on a terminal not in raw
// mode, such as the one lldb gives the subject.
std::string without_return(const std::string& line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

// What one trial saw: the subject's pid and workers, read off its trace
// lines, the thread that relayed, and the tool's output and ending.
struct tool_run {
  pid_t pid = 0;
  std::vector<pid_t> workers;
  pid_t relayed_by = 0;       // the thread that wrote "random TID"
  bool exec_by_last = false;  // "exec PROBE" written by the last worker
  bool probe_reported = false;
  std::string probe_blocked;  // " 2", or " 2 10" after a nested exec
  std::vector<std::string> after;  // standard output after start-up
  std::string error;               // all of standard error
  std::optional<int> status;
};

// Runs one trial of TOOL with ARGV, which ends with the subject's command
// line: reads up to the subject's first "calling sigsuspend", takes its
// readiness signal, sends it SIGUSR1, reads the rest and reaps the tool.
// Counts in SEEN a hang (a step past its deadline) and each torn trace line
// of the subject; returns nothing if start-up did not complete.
std::optional<tool_run> relay_under(const std::string& tool, const std::vector<std::string>& argv,
                                    figures& seen, long trial) {
  subject traced = spawn(tool, argv);
  tool_run run;
  const deadline start_up = after(15s);
  std::vector<std::string> start_up_text;
  while (run.pid == 0) {
    auto text = traced.read_line(start_up);
    if (!text) break;
    start_up_text.push_back(*text);
    auto line = parse_trace_line(without_return(*text));
    if (!line) continue;  // the tool's own lines
    if (line->message == "created") run.workers.push_back(line->tid);
    if (line->message == "calling sigsuspend") run.pid = line->pid;
  }
  if (run.pid == 0 || run.workers.size() != 2 || !wait_readiness(run.pid, -1, after(15s)).has_value()) {
    ++seen.hangs;
    if (run.pid > 0) (void)kill(run.pid, SIGKILL);  // may be the tool's child
    seen.example(trial, "no start-up with two workers and readiness; the tool " +
                            describe_run(traced.wait_exit(after(1s)), traced.read_error(after(1s)),
                                         start_up_text));
    return std::nullopt;
  }
  if (kill(run.pid, SIGUSR1) != 0) ADD_FAILURE() << "kill: " << strerror(errno);

  for (const std::string& text : traced.read_lines(after(20s)))
    run.after.push_back(without_return(text));
  run.status = traced.wait_exit(after(20s));
  run.error = traced.read_error(after(5s));
  if (!run.status) (void)kill(run.pid, SIGKILL);  // a subject left running

  const std::string own = std::to_string(run.pid) + ".";
  for (const std::string& text : run.after) {
    if (text.find(own) == std::string::npos) continue;
    auto line = parse_trace_line(text);
    if (!line || line->pid != run.pid) {
      ++seen.malformed;
      seen.example(trial, "torn line [" + text.substr(0, 200) + "]");
    } else if (line->message == "random " + std::to_string(run.workers.back())) {
      run.relayed_by = line->tid;
    } else if (line->message == "exec " + probe_path()) {
      run.exec_by_last = line->tid == run.workers.back();
    }
  }
  run.probe_reported = probe_reported(run.after, run.pid);
  if (const std::optional<probe_report> report = probe_report_in(run.after))
    run.probe_blocked = report->blocked;
  return run;
}

// The checks every row shares: the last worker issued the exec, the probe
// reported the same pid with SIGINT (and SIGUSR1 if nested) blocked.
void expect_worker_exec(const tool_run& run, figures& seen, long trial) {
  if (run.relayed_by == 0 || !run.exec_by_last)
    seen.count_wrong(trial, "no relay to the last worker, or its exec line missing; the tool " +
                                describe_run(run.status, run.error, run.after));
  seen.expect(run.probe_reported && (run.probe_blocked == " 2" || run.probe_blocked == " 2 10"),
              trial,
              "no probe report with pid " + std::to_string(run.pid) + " and SIGINT blocked [" +
                  run.probe_blocked + "]");
}

// True if some line of TEXT satisfies MATCHES.
bool any_line(const std::string& text, const std::function<bool(const std::string&)>& matches) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (matches(line)) return true;
  return false;
}

// The lines of OUTPUT joined into one text.
std::string joined(const std::vector<std::string>& output) {
  std::string text;
  for (const std::string& line : output) text += line + "\n";
  return text;
}

// Counts the trials whose SIGUSR1 a worker took instead of the main thread,
// a figure printed beside the others: any thread may take it.
struct relay_count {
  long by_worker = 0;
  void add(const tool_run& run) { by_worker += run.relayed_by != 0 && run.relayed_by != run.pid; }
  void print(const std::string& name, const figures& seen) const {
    printf("%s: SIGUSR1 taken by a worker in %ld of %ld trials\n", name.c_str(), by_worker,
           seen.trials);
  }
};

// Runs the trials of ROW as PLAN says (one hang ends them) and checks that
// none went wrong; the tool is skipped when it is not installed.
void run_row(const std::string& tool_name, const std::string& row, trial_plan plan,
             const std::function<void(const std::string&, figures&, relay_count&, long)>& trial) {
  const std::string tool = find_tool(tool_name);
  if (tool.empty()) GTEST_SKIP() << tool_name << " is not installed; .ci/run installs it";
  plan.most_hangs = 1;
  relay_count relays;
  figures seen = run_trials(row, plan, [&](figures& seen, long number) {
    trial(tool, seen, relays, number);
  });
  relays.print(row, seen);
}

// One valgrind row: its options, and whether the probe runs under it too.
struct valgrind_row {
  const char* name;
  std::vector<std::string> options;
  bool traces_children;
};

// Names the row in test listings.
void PrintTo(const valgrind_row& row, std::ostream* out) { *out << row.name; }

class Valgrind : public ::testing::TestWithParam<valgrind_row> {};

// valgrind runs the subject in its own process, so the pid is the tool's.
// Without --trace-children=yes the exec leaves valgrind behind and the probe
// runs natively; with it, valgrind starts again on the probe and reports on
// it. Either way the probe's status is valgrind's.
TEST_P(Valgrind, FollowsTheExecOfTheLastWorker) {
  const valgrind_row& row = GetParam();
  const std::string name = std::string("under valgrind ") + row.name;
  run_row("valgrind", name, {.least = 20, .most = 30, .extra_time = 40s},
          [&](const std::string& tool, figures& seen, relay_count& relays, long trial) {
            std::vector<std::string> argv{"valgrind"};
            argv.insert(argv.end(), row.options.begin(), row.options.end());
            for (const std::string& arg : subject_args()) argv.push_back(arg);
            auto run = relay_under(tool, argv, seen, trial);
            if (!run) return;
            relays.add(*run);
            seen.expect_ending(run->status, "exit 42", trial, "valgrind ");
            expect_worker_exec(*run, seen, trial);
            const std::string prefix = "==" + std::to_string(run->pid) + "== ";
            const bool probe_under_valgrind = any_line(run->error, [&](const std::string& line) {
              return line == prefix + "Command: " + probe_path();
            });
            seen.expect(probe_under_valgrind == row.traces_children, trial,
                        std::string("the probe ") + (row.traces_children ? "not " : "") +
                            "run under valgrind:\n" + run->error);
          });
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Valgrind,
    ::testing::Values(valgrind_row{"none", {"--tool=none"}, false},
                      valgrind_row{"memcheck", {"--tool=memcheck"}, false},
                      valgrind_row{"trace_children", {"--trace-children=yes"}, true}),
    [](const ::testing::TestParamInfo<valgrind_row>& info) { return std::string(info.param.name); });

// ltrace -f writes each call with the id of the thread that made it: the
// last worker's execve, the exec reported in the process id, the probe's
// exit. ltrace itself exits with 0 whatever its child's status. Only execve
// has a breakpoint: with every call traced, ltrace mishandles two threads at
// one breakpoint and an exec while the leader is stopped at one (the subject
// hangs stopped or dies of SIGSEGV; see docs/tools.md).
TEST(Tools, LtraceFollowsTheExecOfTheLastWorker) {
  run_row("ltrace", "under ltrace -f -e execve", {.least = 20, .most = 30, .extra_time = 40s},
          [](const std::string& tool, figures& seen, relay_count& relays, long trial) {
            temporary_file report;
            std::vector<std::string> argv{"ltrace", "-f", "-e", "execve", "-o", report.path};
            for (const std::string& arg : subject_args()) argv.push_back(arg);
            auto run = relay_under(tool, argv, seen, trial);
            if (!run) return;
            relays.add(*run);
            seen.expect_ending(run->status, "exit 0", trial, "ltrace ");
            expect_worker_exec(*run, seen, trial);
            const std::string text = report.text();
            const std::string pid = std::to_string(run->pid);
            const std::string last = std::to_string(run->workers.back());
            const bool followed =
                any_line(text, [&](const std::string& l) {
                  return l.rfind(last + " ", 0) == 0 && l.find("execve(") != std::string::npos;
                }) &&
                any_line(text, [&](const std::string& l) { return l == pid + " --- Called exec() ---"; }) &&
                any_line(text, [&](const std::string& l) { return l == pid + " +++ exited (status 42) +++"; });
            seen.expect(followed, trial,
                        "ltrace did not report [" + last + " execve(], [" + pid +
                            " --- Called exec() ---] and the probe's exit in:\n" + text);
          });
}

// lldb in batch mode stops at the breakpoint on exec_handler in the last
// worker, then at the exec with the process down to one thread whose id is
// the process id, and reports the probe's status.
TEST(Tools, LldbStopsAtTheExecOfTheLastWorker) {
  run_row("lldb", "under lldb", {.least = 20, .most = 30, .extra_time = 60s},
          [](const std::string& tool, figures& seen, relay_count& relays, long trial) {
            std::vector<std::string> argv{"lldb", "--batch", "--no-use-colors",
                                          "-o", "breakpoint set -n exec_handler",
                                          // Signals can be set once there is a
                                          // process; --stop-at-entry costs 2 s.
                                          "-o", "breakpoint set --one-shot true -n main",
                                          "-o", "run",
                                          "-o", "process handle SIGINT -s false -p true -n false",
                                          "-o", "process handle SIGUSR1 -s false -p true -n false",
                                          "-o", "continue", "-o", "thread list",
                                          "-o", "continue", "-o", "thread list",
                                          "-o", "continue", "--"};
            for (const std::string& arg : subject_args()) argv.push_back(arg);
            auto run = relay_under(tool, argv, seen, trial);
            if (!run) return;
            relays.add(*run);
            seen.expect_ending(run->status, "exit 0", trial, "lldb ");
            expect_worker_exec(*run, seen, trial);
            const std::string text = joined(run->after);
            // "* thread #3: tid = 9466, 0x... exec_handler ..., stop reason = breakpoint 1.1"
            auto stopped = [&](pid_t tid, const std::string& reason) {
              return any_line(text, [&](const std::string& l) {
                return l.rfind("* thread #", 0) == 0 &&
                       l.find(": tid = " + std::to_string(tid) + ",") != std::string::npos &&
                       l.size() >= reason.size() &&
                       l.compare(l.size() - reason.size(), reason.size(), reason) == 0;
              });
            };
            const std::string exited =
                "Process " + std::to_string(run->pid) + " exited with status = 42 (0x0000002a)";
            seen.expect(stopped(run->workers.back(), "stop reason = breakpoint 1.1") &&
                            stopped(run->pid, "stop reason = exec") &&
                            any_line(text, [&](const std::string& l) { return l == exited; }),
                        trial,
                        "lldb did not stop at exec_handler in the last worker, then at the exec, "
                        "then report [" + exited + "] in:\n" + text);
          });
}

}  // namespace
}  // namespace quarn::testing
