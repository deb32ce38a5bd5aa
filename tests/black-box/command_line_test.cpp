// SPDX-License-Identifier: MIT
// The command line: usage text, option errors, number conversion, the exec
// target, and the five configuration lines.
#include <climits>
#include <string>
#include <vector>

#include "lines.h"

namespace quarn::testing {
namespace {

// Runs the built quarn-exec as a child process with many command lines and checks what it writes,
// how it ends and what it executes. Command lines that should end by themselves go through
// run_to_end, which collects both output streams and the exit status. The others leave the program
// waiting: configuration compares its first trace lines, while the later tests send SIGINT so that
// a probe program replaces it and reports its arguments and remaining alarm. Those tests read the
// start-up lines before signalling, because SIGINT would kill a program whose handlers are not yet
// installed.
constexpr char usage_text[] =
    "Usage: quarn-exec [OPTION] PROGRAM ARGS ...\n"
    "On receipt of a signal, perform the operation:\n"
    "    SIGINT (cntrl-c)   The signaled thread execs PROGRAM with ARGS\n"
    "    SIGUSR1            Signal a non-main thread with SIGINT (it execs)\n"
    "    SIGABORT (cntrl-\\) Abort program.\n"
    "Where valid options are:\n"
    "    -e EXE           Instead of PROGRAM, exec EXE\n"
    "    -c COUNT         Create COUNT threads\n"
    "    -t TIMEOUT       Set an ALARM to TIMEOUT seconds; after which exit\n"
    "                     Default is to not exit\n"
    "    -s SIGNAL\n"
    "    -m MASTER        Once running, send SIGNAL to process MASTER\n"
    "                     Default is to send signal 0 to process 0\n"
    "    <program> ...    Program to exec.\n";

// Everything a subject that ends on its own wrote, and how it ended.
struct ending {
  std::string output;
  std::string error;
  // Text from describe_wait_status, such as "exit 1", or "still running" if the deadline passed
  // first.
  std::string status;
};

// Runs quarn-exec with ARGS to its end (with argv[0] as given).
ending run_to_end(const std::vector<std::string>& argv) {
  // spawn takes the whole vector, argv[0] included, so a case can also pass an empty one.
  subject process = spawn(subject_path(), argv);
  ending result;
  for (const std::string& line : process.read_lines(soon()))
    result.output += line + "\n";
  result.error = process.read_error(soon());
  auto status = process.wait_exit(soon());
  // A subject that hangs yields a text that matches no expected status, so the caller's comparison
  // fails instead of an empty optional being read.
  result.status = status ? describe_wait_status(*status) : "still running";
  return result;
}

TEST(Usage, WithoutProgramPrintsUsageAndExitsOne) {
  // Valid options alone are not enough: after "-c 2" or a bare "--" no argument is left to serve
  // as PROGRAM.
  const std::vector<std::vector<std::string>> cases = {
      {"quarn-exec"},
      {"quarn-exec", "-c", "2"},
      {"quarn-exec", "--"},
      {"quarn-exec", "-c", "2", "-t", "5", "--"},
      {},  // an empty argument vector
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    ending result = run_to_end(argv);
    EXPECT_EQ(result.output, usage_text);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.status, "exit 1");
  }
}

TEST(Usage, BadOptionGivesGetoptDiagnosticOnly) {
  struct row {
    std::vector<std::string> args;
    std::string diagnostic;
  };
  // A valid option in front does not hide a later error: "-c 1 -h" still fails at -h, and in "-t 1
  // -t" only the second -t lacks its argument.
  const std::vector<row> cases = {
      {{"-x", "prog"}, "quarn-exec: invalid option -- 'x'\n"},
      {{"-c", "1", "-h"}, "quarn-exec: invalid option -- 'h'\n"},
      {{"-c"}, "quarn-exec: option requires an argument -- 'c'\n"},
      {{"-e"}, "quarn-exec: option requires an argument -- 'e'\n"},
      {{"-m"}, "quarn-exec: option requires an argument -- 'm'\n"},
      {{"-s"}, "quarn-exec: option requires an argument -- 's'\n"},
      {{"-t", "1", "-t"}, "quarn-exec: option requires an argument -- 't'\n"},
  };
  for (const row& one : cases) {
    SCOPED_TRACE(::testing::PrintToString(one.args));
    // getopt starts its diagnostic with argv[0], so this name has to match the prefix in the rows.
    std::vector<std::string> argv{"quarn-exec"};
    argv.insert(argv.end(), one.args.begin(), one.args.end());
    ending result = run_to_end(argv);
    // A bad option must not print the usage text as well.
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, one.diagnostic);
    EXPECT_EQ(result.status, "exit 1");
  }
}

// The messages of the five configuration lines for ARGS; the subject is
// killed once it is waiting.
std::vector<std::string> configuration(const std::vector<std::string>& args) {
  subject process = start(args);
  std::vector<std::string> messages;
  for (const trace_line& line : parse_all(start_up_lines(process))) {
    // Start-up goes on to trace thread creation and the wait, which are left out here. If fewer
    // than five lines arrive, the shorter vector fails the caller's comparison.
    if (messages.size() == 5) break;
    EXPECT_EQ(line.pid, process.pid());
    EXPECT_EQ(line.tid, process.pid()) << "written by the main thread";
    messages.push_back(line.message);
  }
  return messages;
}

// The five configuration messages for the given values.
std::vector<std::string> expected(int count, int master, int signal,
                                  int timeout, const std::string& exe) {
  // The four numbers share one type, so their order matters: expected(0, 12345, 0, 0, "p") sets
  // the master, not the count.
  return {"nr_threads = " + std::to_string(count),
          "master pid = " + std::to_string(master),
          "master sig = " + std::to_string(signal),
          "timeout = " + std::to_string(timeout), "exec exe = " + exe};
}

TEST(Configuration, OptionsSettingsAndExecTarget) {
  // Signal 0 to any id, and any signal to id 0, is never delivered: these
  // command lines send nothing anywhere.
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // Conversion stops at the first non-digit, so "3x" gives 3 and "x" gives 0, and values beyond
  // int are clamped, so 99999999999 becomes INT_MAX. A repeated option keeps its last value.
  // Options end at the first other argument: "prog -c 3" leaves the count at 0, and after "--"
  // even "-c" is the program.
  const std::vector<row> cases = {
      {{"/bin/true"}, expected(0, 0, 0, 0, "/bin/true")},
      {{"-c", "3x", "p"}, expected(3, 0, 0, 0, "p")},
      {{"-c", "x", "p"}, expected(0, 0, 0, 0, "p")},
      {{"-c", "", "p"}, expected(0, 0, 0, 0, "p")},
      {{"-c", "-2", "p"}, expected(-2, 0, 0, 0, "p")},
      {{"-c", " \t+7", "p"}, expected(7, 0, 0, 0, "p")},
      {{"-c", "1", "-c", "4", "p"}, expected(4, 0, 0, 0, "p")},
      {{"-m", "12345", "p"}, expected(0, 12345, 0, 0, "p")},
      {{"-m", "99999999999", "p"}, expected(0, INT_MAX, 0, 0, "p")},
      {{"-m", "-99999999999", "p"}, expected(0, INT_MIN, 0, 0, "p")},
      {{"-m", "-2147483648", "p"}, expected(0, INT_MIN, 0, 0, "p")},
      {{"-s", "10", "p"}, expected(0, 0, 10, 0, "p")},
      {{"-s", "999999999999999999999999", "p"}, expected(0, 0, INT_MAX, 0, "p")},
      {{"-t", "99999999999", "p"}, expected(0, 0, 0, INT_MAX, "p")},
      {{"-t", "2147483647", "p"}, expected(0, 0, 0, INT_MAX, "p")},
      {{"-t", "-1", "p"}, expected(0, 0, 0, -1, "p")},
      {{"-t", "600", "-t", "900", "p"}, expected(0, 0, 0, 900, "p")},
      {{"-e", "/bin/echo", "prog", "a"}, expected(0, 0, 0, 0, "/bin/echo")},
      {{"-e", "/a", "-e", "/b", "prog"}, expected(0, 0, 0, 0, "/b")},
      {{"prog", "-c", "3"}, expected(0, 0, 0, 0, "prog")},
      {{"--", "-c"}, expected(0, 0, 0, 0, "-c")},
      {{"-c2", "-t", "0", "--", "prog"}, expected(2, 0, 0, 0, "prog")},
      // Decimal: a leading 0 is no octal prefix, and "0x" ends at the "x".
      {{"-c", "010", "p"}, expected(10, 0, 0, 0, "p")},
      {{"-c", "0x3", "p"}, expected(0, 0, 0, 0, "p")},
      {{"-m", "0x10", "p"}, expected(0, 0, 0, 0, "p")},
      {{"-s", "010", "p"}, expected(0, 0, 10, 0, "p")},
      {{"-t", "0x10", "p"}, expected(0, 0, 0, 0, "p")},
      {{"-t", "0100", "p"}, expected(0, 0, 0, 100, "p")},
  };
  for (const row& one : cases) {
    SCOPED_TRACE(::testing::PrintToString(one.args));
    EXPECT_EQ(configuration(one.args), one.lines);
  }
}

TEST(Configuration, NumbersAreDecimalInWhatTheProgramDoes) {
  // Not only the configuration lines: the workers made and the alarm set
  // follow the decimal value too.
  struct row {
    std::vector<std::string> args;
    size_t workers;
    // Both bounds are inclusive; 0 and 0 means that no alarm is pending.
    long long least, most;  // seconds of the alarm left at the exec
  };
  // The bounds tell the bases apart: "0100" read as octal would be 64 seconds, below the 90
  // required, while 100 allows ten seconds for start-up. Likewise "010" must make 10 workers, not
  // 8.
  const std::vector<row> cases = {
      {{"-c", "010"}, 10, 0, 0},
      {{"-c", "0x3"}, 0, 0, 0},
      {{"-t", "0x10"}, 0, 0, 0},
      {{"-t", "0100"}, 0, 90, 100},
  };
  for (const row& one : cases) {
    SCOPED_TRACE(::testing::PrintToString(one.args));
    std::vector<std::string> args = one.args;
    // The probe is PROGRAM here, and since a pending alarm survives execve, it can report the
    // seconds left.
    args.push_back(probe_path());
    subject process = start(args, {readiness::awaited});
    std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
    EXPECT_EQ(workers.size(), one.workers);
    if (!subject_is_emulated()) {  // qemu-user lists threads of its own there
      // One more than the workers, for the main thread.
      EXPECT_EQ(task_ids(process.pid()).size(), one.workers + 1);
    }
    // The process id is also the main thread's id, so that thread takes the signal even when there
    // are workers.
    process.signal_thread(process.pid(), SIGINT);
    probe_report report = find_probe_report(process.read_lines(soon()));
    EXPECT_GE(report.alarm, one.least);
    EXPECT_LE(report.alarm, one.most);
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

TEST(ExecTarget, ArgumentVectorStartsAtProgram) {
  const std::string probe = probe_path();
  struct row {
    std::vector<std::string> args;
    // Each argument appears as a space and a bracketed text, so an empty argument still shows, as
    // " []".
    std::string probe_argv;
  };
  // Only a "--" before PROGRAM is consumed; one after it is passed on. With -e the probe is the
  // file executed, but argv[0] is still PROGRAM, "prog" or even "-c".
  const std::vector<row> cases = {
      {{probe}, " [" + probe + "]"},
      {{probe, "-c", "3", "--", "x"}, " [" + probe + "] [-c] [3] [--] [x]"},
      {{"-c", "1", "--", probe, "-t", "9"}, " [" + probe + "] [-t] [9]"},
      {{"-e", probe, "prog", "a"}, " [prog] [a]"},
      {{"-e", probe, "--", "-c", "b c", ""}, " [-c] [b c] []"},
  };
  for (const row& one : cases) {
    SCOPED_TRACE(::testing::PrintToString(one.args));
    subject process = start(one.args, {readiness::awaited});
    // Reading up to the wait also keeps the start-up lines out of after_exec.
    auto lines = start_up_lines(process);
    // Any thread may take this signal, the worker in the "-c 1" row included; the exec replaces
    // the whole process either way.
    process.signal_process(SIGINT);
    auto after_exec = process.read_lines(soon());
    EXPECT_EQ(find_probe_report(after_exec).argv, one.probe_argv);
    auto status = process.wait_exit(soon());
    // Stops the test before an empty status is dereferenced.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

}  // namespace
}  // namespace quarn::testing
