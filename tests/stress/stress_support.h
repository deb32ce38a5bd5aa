// SPDX-License-Identifier: MIT
// What the reliability suite shares: bounded trial loops that count what
// happened, checks that every captured line is whole, and the ways of
// starting a subject under a limit or next to a tracer.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace quarn::stress {

using namespace quarn::testing;
using namespace std::chrono_literals;

// What a run of trials saw, printed as figures so that a failure says how
// often it happened. Examples keep the first few faults in words.
struct figures {
  long trials = 0;
  long hangs = 0;      // not ended by the trial's deadline
  long crashes = 0;    // ended by a signal nobody sent it for that purpose
  long malformed = 0;  // captured lines that are neither trace nor probe lines
  long wrong = 0;      // whole lines, but not the ones the program must write
  std::map<std::string, long> endings;  // describe_status() -> count
  std::vector<std::string> examples;

  // Records one fault example (the first five only) for the report.
  void example(long trial, const std::string& what);
  // Counts the ending STATUS of TRIAL among the endings and returns its text;
  // with no status (still running at the deadline), counts a hang instead
  // and returns nothing. WHO begins the example's text.
  std::optional<std::string> record_ending(const std::optional<int>& status, long trial,
                                           const std::string& who = "");
  // Counts a fault for an ending that is not the one wanted: a crash if a
  // signal ended the process, else a wrong ending.
  void count_fault(int status);
  // Counts the ending STATUS of TRIAL against WANTED, as record_ending does,
  // and any other ending as a fault.
  void expect_ending(const std::optional<int>& status, const std::string& wanted, long trial,
                     const std::string& who = "");
  // One line: the name, the four counts and every ending with its count.
  std::string summary(const std::string& name) const;
  // Prints the summary to standard output, where ctest keeps it.
  void print(const std::string& name) const;
  // Fails the test with the summary and the examples unless nothing went
  // wrong: no hang, crash, malformed or wrong line.
  void expect_clean(const std::string& name) const;
};

// A loop bound in count and in time. Trials start while fewer than MOST
// have run, before END, and while fewer than MOST_HANGS hung; every step of
// a trial ends by HARD_END, a reserve after END, so that a trial started
// late still has time and no test outlives its deadline. LEAST is the
// count the test must reach.
struct budget {
  long least;
  long most;
  deadline end;
  deadline hard_end;
  long most_hangs = 3;
  // True if one more trial may start given what FIGURES counted so far.
  bool another(const figures& so_far) const;
  // The deadline of one step: DEFAULT from now, but never past HARD_END.
  deadline step(std::chrono::milliseconds default_step) const;
};

// A budget of LEAST to MOST trials that start within TIME from now, each
// step of them ending within TIME and RESERVE.
budget within(long least, long most, std::chrono::milliseconds time,
              std::chrono::milliseconds reserve = 5s);

// True if LINE has the form of a line of the probe's report, "probe WORD: ...".
bool is_probe_line(const std::string& line);

// The trace lines of OUTPUT, up to the probe's first line; every line that
// is neither a trace line nor (from there on) a probe line is counted as
// malformed in FIGURES, with an example naming TRIAL.
std::vector<trace_line> trace_part(const std::vector<std::string>& output,
                                   figures& seen, long trial);

// True if OUTPUT holds the probe's report (arguments, blocked signals, alarm)
// naming pid PID.
bool probe_reported(const std::vector<std::string>& output, pid_t pid);

// The messages, in order, that quarn-exec started with
// with_readiness({"-c", WORKERS, EXE}) writes up to its first wait, or
// without READINESS, started with {"-c", WORKERS, EXE} alone.
std::vector<std::string> start_up_messages(int workers, const std::string& exe,
                                           bool readiness = true);

// Counts in SEEN, for TRIAL, the lines of LINES that do not follow the
// start-up messages EXPECTED (written by the main thread of PID, "created" by
// distinct other threads); returns the index just past the start-up lines.
size_t check_start_up(const std::vector<trace_line>& lines,
                      const std::vector<std::string>& expected, pid_t pid,
                      figures& seen, long trial);

// Argument list "-m <this thread> -s <readiness signal>" followed by ARGS.
std::vector<std::string> with_readiness(const std::vector<std::string>& args);

// How a subject can be run under a limit on the number of threads: as the
// unprivileged user nobody when the tests run as root, else as the caller,
// with RLIMIT_NPROC set so that exactly FIT more tasks of that user fit
// when the subject starts.
struct thread_limit {
  uid_t uid;
  gid_t gid;
  bool switch_user;  // true when running as root
  long existing;     // tasks of that user counted before the start
  long limit;        // the RLIMIT_NPROC given to the subject
  // The hook for spawn(): sets the limit and drops to the user; on failure
  // writes why to standard error and ends the child with status 125.
  std::function<void()> hook() const;
};

// A thread limit that lets the subject itself and FIT more tasks start.
thread_limit limit_threads(long fit);

// Every task of real user UID visible in /proc, threads included.
long tasks_of_user(uid_t uid);

// Status that the limit hook ends the child with when it cannot apply.
constexpr int limit_not_applied = 125;

// Starts quarn-exec with ARGS (argv[0] "quarn-exec") under LIMIT.
subject start_limited(const thread_limit& limit,
                      const std::vector<std::string>& args);

// A new empty file under /tmp for a tool's report or a log, removed with
// this object; throws std::runtime_error when none can be made.
struct temporary_file {
  std::string path;
  temporary_file();
  ~temporary_file();
  temporary_file(temporary_file&& other) noexcept : path(std::move(other.path)) {
    other.path.clear();
  }
  temporary_file& operator=(temporary_file&&) = delete;
  // Everything in the file now.
  std::string text() const;
};

// The full path of TOOL found on $PATH, or empty if it is not there.
std::string find_tool(const std::string& tool);

}  // namespace quarn::stress
