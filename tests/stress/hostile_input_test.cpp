// SPDX-License-Identifier: MIT
// Hostile command lines: empty strings, numbers at and beyond the 32-bit
// limits, a path of 100 KiB, bytes that are not ASCII and an argument vector
// near the system's limit. Each ends in an exit status, whole trace lines
// and an exec or an "execve" report, never in a crash or a hang.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lines.h"
#include "trials.h"

extern char** environ;

namespace quarn::testing {
namespace {

// The five configuration messages for the given values.
std::vector<std::string> config(const std::string& count, const std::string& master,
                                const std::string& signal, const std::string& timeout,
                                const std::string& exe) {
  return {"nr_threads = " + count, "master pid = " + master, "master sig = " + signal,
          "timeout = " + timeout, "exec exe = " + exe};
}

// The probe's arguments ARGS as its report gives them.
std::string probe_argv(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) line += " [" + arg + "]";
  return line;
}

// One hostile command line and what it must end in.
struct row {
  std::string name;
  std::vector<std::string> args;     // after argv[0]
  std::vector<std::string> config;   // the configuration messages; none if it stops first
  std::string status;                // how it ends
  std::string error;                 // all of standard error
  std::string probe;                 // the probe's arguments, for rows that exec it
  bool interrupt() const { return !config.empty(); }
};

// The argument that makes the vector near the system's limit: as many
// 1023-byte arguments as fit in _SC_ARG_MAX with the environment, the
// pointers and 16 KiB to spare.
std::vector<std::string> near_limit_args() {
  long room = sysconf(_SC_ARG_MAX) - 16 * 1024;
  for (char** entry = environ; *entry != nullptr; ++entry)
    room -= static_cast<long>(strlen(*entry) + 1 + sizeof(char*));
  room -= static_cast<long>(subject_path().size() + probe_path().size() + 64);
  std::vector<std::string> args;
  const std::string filler(1023, 'x');
  for (long used = 0; used + 1024 + static_cast<long>(sizeof(char*)) <= room;
       used += 1024 + sizeof(char*))
    args.push_back(filler);
  return args;
}

// Every row of the table.
std::vector<row> hostile_rows() {
  const std::string p = probe_path();
  const std::string me = std::to_string(own_tid());
  const std::string max = "2147483647", min = "-2147483648";
  const std::string no_file = "execve: No such file or directory\n";
  std::string long_path(100 * 1024, 'q');  // built in place, as in the trace test
  long_path[0] = '/';
  const std::string non_ascii = "\xc3\xa9t\xc3\xa9\xff\xfe\x80";
  std::vector<std::string> huge = near_limit_args();
  std::vector<std::string> huge_argv{p};
  huge_argv.insert(huge_argv.end(), huge.begin(), huge.end());
  return {
      {"empty COUNT", {"-c", "", p}, config("0", "0", "0", "0", p), "exit 42", "", probe_argv({p})},
      {"empty MASTER", {"-m", "", p}, config("0", "0", "0", "0", p), "exit 42", "", probe_argv({p})},
      {"empty SIGNAL", {"-s", "", p}, config("0", "0", "0", "0", p), "exit 42", "", probe_argv({p})},
      {"empty TIMEOUT", {"-t", "", p}, config("0", "0", "0", "0", p), "exit 42", "", probe_argv({p})},
      {"empty EXE", {"-e", "", p}, config("0", "0", "0", "0", ""), "signal 6 (SIGABRT)", no_file, ""},
      {"empty PROGRAM", {""}, config("0", "0", "0", "0", ""), "signal 6 (SIGABRT)", no_file, ""},
      {"empty PROGRAM after --", {"--", "", "a"}, config("0", "0", "0", "0", ""), "signal 6 (SIGABRT)",
       no_file, ""},
      {"empty PROGRAM run as EXE", {"-e", p, "", ""}, config("0", "0", "0", "0", p), "exit 42", "",
       probe_argv({"", ""})},
      {"every option empty", {"-c", "", "-m", "", "-s", "", "-t", "", "-e", "", ""},
       config("0", "0", "0", "0", ""), "signal 6 (SIGABRT)", no_file, ""},
      {"COUNT at and past the low limit", {"-c", min, "-c", "-2147483649", p},
       config(min, "0", "0", "0", p), "exit 42", "", probe_argv({p})},
      {"COUNT far past the low limit", {"-c", "-99999999999999999999999", p},
       config(min, "0", "0", "0", p), "exit 42", "", probe_argv({p})},
      // A thread id no thread can have, with signal 0 which only asks.
      {"MASTER at the high limit", {"-m", max, p}, config("0", max, "0", "0", p), "exit 42", "",
       probe_argv({p})},
      {"MASTER past the high limit", {"-m", "2147483648", p}, config("0", max, "0", "0", p),
       "exit 42", "", probe_argv({p})},
      {"MASTER at the low limit", {"-m", min, p}, config("0", min, "0", "0", p), "exit 42", "",
       probe_argv({p})},
      {"MASTER past the low limit", {"-m", "-2147483649", p}, config("0", min, "0", "0", p),
       "exit 42", "", probe_argv({p})},
      // Signal numbers no signal has, sent to this thread: refused.
      {"SIGNAL at the high limit", {"-m", me, "-s", max, p}, config("0", me, max, "0", p),
       "exit 42", "", probe_argv({p})},
      {"SIGNAL past the high limit", {"-m", me, "-s", "99999999999", p},
       config("0", me, max, "0", p), "exit 42", "", probe_argv({p})},
      {"SIGNAL at the low limit", {"-m", me, "-s", min, p}, config("0", me, min, "0", p),
       "exit 42", "", probe_argv({p})},
      {"SIGNAL past the low limit", {"-m", me, "-s", "-2147483649", p},
       config("0", me, min, "0", p), "exit 42", "", probe_argv({p})},
      {"SIGNAL just past the real-time signals", {"-m", me, "-s", "65", p},
       config("0", me, "65", "0", p), "exit 42", "", probe_argv({p})},
      {"TIMEOUT at the high limit", {"-t", max, p}, config("0", "0", "0", max, p), "exit 42", "",
       probe_argv({p})},
      {"TIMEOUT past the high limit", {"-t", "2147483648", p}, config("0", "0", "0", max, p),
       "exit 42", "", probe_argv({p})},
      {"TIMEOUT at the low limit", {"-t", min, p}, config("0", "0", "0", min, p), "exit 42", "",
       probe_argv({p})},
      {"TIMEOUT past the low limit", {"-t", "-2147483649", p}, config("0", "0", "0", min, p),
       "exit 42", "", probe_argv({p})},
      {"PROGRAM of 100 KiB", {long_path}, config("0", "0", "0", "0", long_path), "signal 6 (SIGABRT)",
       "execve: File name too long\n", ""},
      {"EXE of 100 KiB", {"-e", long_path, p}, config("0", "0", "0", "0", long_path),
       "signal 6 (SIGABRT)", "execve: File name too long\n", ""},
      {"argument of 100 KiB", {p, long_path}, config("0", "0", "0", "0", p), "exit 42", "",
       probe_argv({p, long_path})},
      {"non-ASCII PROGRAM", {non_ascii}, config("0", "0", "0", "0", non_ascii), "signal 6 (SIGABRT)",
       no_file, ""},
      {"non-ASCII arguments", {"-c", "\xff", "-e", p, non_ascii, "\x01\x7f", "\xe2\x82\xac"},
       config("0", "0", "0", "0", p), "exit 42", "", probe_argv({non_ascii, "\x01\x7f", "\xe2\x82\xac"})},
      {"non-ASCII option letter", {"-\xff", p}, {}, "exit 1",
       "quarn-exec: invalid option -- '\xff'\n", ""},
      {"argument vector near the system's limit (" + std::to_string(huge.size()) + " arguments)",
       huge_argv, config("0", "0", "0", "0", p), "exit 42", "", probe_argv(huge_argv)},
  };
}

// Runs the row ONE: waits for the start-up to complete, sends SIGINT (rows
// with a configuration), and reads everything to the end. Counts in SEEN
// what differs from what the row says, for TRIAL.
void run_row(const row& one, figures& seen, long trial) {
  subject process = start(one.args);
  const deadline until = after(15s);
  std::vector<std::string> output;
  if (one.interrupt()) {
    output = process.read_lines_until(": calling sigsuspend", until);
    process.signal_process(SIGINT);  // not yet reaped: still this subject
  }
  auto rest = process.read_lines(until);
  output.insert(output.end(), rest.begin(), rest.end());
  const std::string error = process.read_error(until);
  auto status = process.wait_exit(until);
  seen.expect_ending(status, one.status, trial, one.name + ": ");
  if (!status) return;
  seen.expect(error == one.error, trial,
              one.name + ": standard error [" + error.substr(0, 200) + "]");
  std::vector<trace_line> lines = trace_part(output, seen, trial);
  std::vector<std::string> messages;
  for (const trace_line& line : lines) messages.push_back(line.message);
  const bool config_right = messages.size() >= one.config.size() &&
                            std::equal(one.config.begin(), one.config.end(), messages.begin());
  const bool exec_right =
      !one.interrupt() ||
      std::count(messages.begin(), messages.end(), "exec " + one.config[4].substr(11)) == 1;
  const std::optional<probe_report> report = probe_report_in(output);
  const bool probe_right = one.probe.empty() || (report && report->argv == one.probe);
  if (!config_right || !exec_right || !probe_right || (!one.interrupt() && !output.empty()))
    seen.count_wrong(trial,
              one.name + ": configuration " + (config_right ? "right" : "wrong") +
                  ", exec line " + (exec_right ? "right" : "wrong") + ", probe " +
                  (probe_right ? "right" : "wrong") + "; " + describe_run(status, error, output));
}

TEST(HostileInput, EachCommandLineEndsAsDocumented) {
  const std::vector<row> rows = hostile_rows();
  const long count = static_cast<long>(rows.size());
  // Every row once, in order.
  run_trials("hostile command lines", {.least = count, .most_hangs = 2},
             [&](figures& seen, long trial) { run_row(rows[static_cast<size_t>(trial)], seen, trial); });
}

}  // namespace
}  // namespace quarn::testing
