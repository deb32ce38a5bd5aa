// SPDX-License-Identifier: MIT
// Trials: a test repeated a number of times, what each run saw counted as
// figures (printed, so that a failure says how often it happened), and the
// check that nothing went wrong.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

// What a run of trials saw. Examples keep the first few faults in words.
struct figures {
  long trials = 0;
  long hangs = 0;      // not ended by the trial's deadline
  long crashes = 0;    // ended by a signal nobody sent it for that purpose
  long malformed = 0;  // captured lines that are neither trace nor probe lines
  long wrong = 0;      // whole lines, but not the ones the program must write
  std::map<std::string, long> endings;  // describe_wait_status() -> count
  std::vector<std::string> examples;
  bool last = false;  // set by a trial after which no further one can run

  // Records one fault example (the first five only) for the report.
  void example(long trial, const std::string& what);
  // Counts a wrong result of TRIAL, with WHAT as its example.
  void count_wrong(long trial, const std::string& what);
  // Counts a wrong result of TRIAL unless CHECK holds, with WHAT as its example.
  void expect(bool check, long trial, const std::string& what);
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

// How many trials a run makes. Counts come first: trials start until LEAST
// have run, however long that takes (each step of a trial has its own
// deadline, and MOST_HANGS hung trials end the run). Beyond LEAST, up to
// MOST, trials start while the run is younger than EXTRA_TIME.
struct trial_plan {
  long least;
  long most = least;
  std::chrono::milliseconds extra_time = std::chrono::milliseconds(0);
  long most_hangs = 3;
  // True if one more trial may start, given SO_FAR and the run's start.
  bool another(const figures& so_far, std::chrono::steady_clock::time_point started) const;
};

// Runs TRIAL (given the figures and the trial's number, counted from 0)
// as PLAN says; then prints the figures as NAME and fails the test if fewer
// than the least number ran or anything went wrong. Returns the figures for
// the test's further checks.
figures run_trials(const std::string& name, const trial_plan& plan,
                   const std::function<void(figures& seen, long trial)>& trial);

}  // namespace quarn::testing
