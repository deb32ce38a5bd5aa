// SPDX-License-Identifier: MIT
// Trials and their figures.
#include "trials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "subject.h"

namespace quarn::testing {

void figures::example(long trial, const std::string& what) {
  // The cap limits only the stored texts; the counters go on, so a run with twenty faults still
  // reports twenty but explains five.
  if (examples.size() < 5)
    examples.push_back("trial " + std::to_string(trial) + ": " + what);
}

void figures::count_wrong(long trial, const std::string& what) {
  ++wrong;
  example(trial, what);
}

void figures::expect(bool check, long trial, const std::string& what) {
  if (!check) count_wrong(trial, what);
}

std::optional<std::string> figures::record_ending(const std::optional<int>& status,
                                                  long trial, const std::string& who) {
  if (!status) {
    ++hangs;
    example(trial, who + "still running at the deadline");
    return std::nullopt;
  }
  std::string ending = describe_wait_status(*status);
  ++endings[ending];
  return ending;
}

// The conditional picks the counter itself, not a copy, so the increment lands in the member:
// death by SIGSEGV adds to crashes, exit 1 to wrong.
void figures::count_fault(int status) { ++(WIFSIGNALED(status) ? crashes : wrong); }

void figures::expect_ending(const std::optional<int>& status, const std::string& wanted,
                            long trial, const std::string& who) {
  auto ending = record_ending(status, trial, who);
  // A hang was already counted by record_ending, and leaving here also guarantees that status
  // holds a value when it is dereferenced below.
  if (!ending || *ending == wanted) return;
  count_fault(*status);
  example(trial, who + "ended by " + *ending + ", not " + wanted);
}

std::string figures::summary(const std::string& name) const {
  std::ostringstream text;
  text << name << ": " << trials << " trials, " << hangs << " hangs, "
       << crashes << " crashes, " << malformed << " malformed lines, " << wrong
       << " wrong lines; endings:";
  for (const auto& [ending, count] : endings) text << " " << ending << " x" << count;
  return text.str();
}

void figures::print(const std::string& name) const {
  printf("%s\n", summary(name).c_str());
  fflush(stdout);
}

void figures::expect_clean(const std::string& name) const {
  std::string detail;
  for (const std::string& one : examples) detail += "\n  " + one;
  // None of these counters is ever lowered here, so a zero sum means that each is zero. The check
  // is non-fatal, so run_trials still returns its figures.
  EXPECT_EQ(hangs + crashes + malformed + wrong, 0) << summary(name) << detail;
}

bool trial_plan::another(const figures& so_far,
                         std::chrono::steady_clock::time_point started) const {
  // These stops outrank the minimum, so a run can end with fewer than least trials.
  if (so_far.last || so_far.trials >= most || so_far.hangs >= most_hangs) return false;
  // With least 20, most 30 and 20 s extra, trials 0 to 19 start regardless of time, and later ones
  // only while under 20 s have passed.
  return so_far.trials < least || clock::now() - started < extra_time;
}

figures run_trials(const std::string& name, const trial_plan& plan,
                   const std::function<void(figures& seen, long trial)>& trial) {
  figures seen;
  const auto started = clock::now();
  while (plan.another(seen, started)) {
    // Counted before it runs, so a trial that returns early is still included.
    const long number = seen.trials++;
    trial(seen, number);
  }
  seen.print(name);
  EXPECT_GE(seen.trials, plan.least)
      << name << ": stopped after " << seen.hangs << " hung trials";
  seen.expect_clean(name);
  return seen;
}

}  // namespace quarn::testing
