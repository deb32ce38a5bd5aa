// SPDX-License-Identifier: MIT
// quarn-check: runs each scenario with quarn-exec under a tool (or bare) and
// gives each a verdict. See quarn-check(1).
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>

#include "exit_status.h"
#include "expect.h"
#include "observe.h"
#include "options.h"
#include "readiness.h"
#include "report.h"
#include "schedule.h"

namespace {

using namespace quarn::kit;

// True if no run of any scenario got as far as the subject's first line.
bool tool_never_started_subject(const std::vector<scenario_result>& results) {
  for (const scenario_result& r : results)
    for (const run_record& run : r.runs)
      if (run.subject_pid != 0 || run.timed_out) return false;
  return true;
}

// Why TOOL could not run the subject here, from the first run's record.
std::string why_not_run(const options& o,
                        const std::vector<scenario_result>& results) {
  const run_record& first = results.front().runs.front();
  std::string error = first.error_text.substr(0, first.error_text.find('\n'));
  return "TOOL " + o.tool.front() +
         " could not run the subject here: it ended with " +
         (first.wait_status ? quarn::describe_wait_status(*first.wait_status)
                            : std::string("no status")) +
         " before the subject's first line" +
         (error.empty() ? "" : "; its standard error: " + error);
}

// Under --observe-each, where no run's observer got ready: why the first
// could not watch; else empty. An observer that is never ready cannot
// watch here, as with --observe.
std::string why_no_observer_watched(const std::vector<scenario_result>& results) {
  std::string first;
  for (const scenario_result& r : results)
    for (const run_record& run : r.runs) {
      if (run.observer_not_ready.empty()) return "";
      if (first.empty()) first = run.observer_not_ready;
    }
  return first;
}

// The kit's work, from the options to the verdicts; its exit status.
exit_status check(int argc, char** argv) {
  // The readiness signal: SIGUSR2 unless the caller chose one, since
  // qemu-user moves the real-time signals' numbers but passes SIGUSR2. It
  // waits blocked in every job thread, which inherits this thread's mask.
  setenv("QUARN_READINESS_SIGNAL", "12", 0);
  sigset_t readiness;
  sigemptyset(&readiness);
  sigaddset(&readiness, quarn::readiness_signal());
  pthread_sigmask(SIG_BLOCK, &readiness, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Options: the scenarios, then what every run shares.
  const options o = parse_options(argc, argv);
  const std::vector<const scenario*> chosen = select_scenarios(o);
  if (o.list) {
    for (const scenario* s : chosen)
      std::cout << s->id << "\t" << s->description << "\n";
    return exit_status::passed;
  }
  const std::vector<expectation> expected =
      o.expect.empty() ? std::vector<expectation>{} : read_expect_file(o.expect, o.strict);
  std::string why;  // why TOOL cannot run here; empty while it may
  const run_settings settings = settings_of(o, why);

  // The runs, unless TOOL is not there.
  std::vector<scenario_result> results;
  const schedule how{.repeat = o.repeat, .jobs = o.jobs, .load = o.load};
  if (why.empty() && settings.observe && !settings.observe_each)
    results = observe_all(chosen, how, settings, why);
  else if (why.empty())
    results = run_all(chosen, how, settings);
  else
    for (const scenario* s : chosen) results.push_back({.s = s, .runs = {}});

  // The verdicts: a tool that never got the subject going cannot run here;
  // runs stopped by a signal end with its status, after what was judged.
  // A failure the expect file names is known and keeps the status.
  for (scenario_result& r : results) r.expected = expectation_for(expected, r.s->id);
  const int interrupted = interrupted_by();
  exit_status status = exit_status::passed;
  if (why.empty() && !interrupted && settings.observe_each)
    why = why_no_observer_watched(results);
  if (why.empty() && !interrupted && !settings.tool.empty() &&
      tool_never_started_subject(results))
    why = why_not_run(o, results);
  if (!why.empty()) {
    status = exit_status::cannot_run;
  } else {
    // A failure outweighs an attach the kernel refused (77), which
    // outweighs a pass.
    const verdict_totals totals = totals_of(results, false);
    if (totals.red > 0)
      status = exit_status::failed;
    else if (totals.count(outcome::skip) > 0)
      status = exit_status::cannot_run;
  }
  check_end end{.exit_status = static_cast<int>(status), .skipped = why, .interrupted = ""};
  if (interrupted) {
    end.exit_status = 128 + interrupted;
    end.interrupted = std::string("SIG") + sigabbrev_np(interrupted);
    end.unjudged = chosen.size() - results.size();
  }

  // The reports, every one telling the same: judged, or all skipped.
  if (why.empty()) {
    write_tap(std::cout, results, settings);
    for (const scenario_result& r : results) std::cerr << summary_line(r) << "\n";
  } else {
    write_tap_skip(std::cout, why);
  }
  if (interrupted)
    write_tap_bail_out(std::cout, end.interrupted + ": " + std::to_string(end.unjudged) +
                                      " of " + std::to_string(chosen.size()) +
                                      " scenarios not judged");
  try {
    if (!o.json.empty()) write_json(o.json, settings.tool, settings, results, end);
    if (!o.junit.empty()) write_junit(o.junit, settings, results, end);
    if (!o.markdown.empty()) write_markdown(o.markdown, settings, results, end);
  } catch (const std::exception& error) {
    stop(exit_status::kit_broken, error.what());
  }
  if (!why.empty()) std::cerr << "quarn-check: " << why << "\n";
  return static_cast<exit_status>(end.exit_status);
}

}  // namespace

int main(int argc, char** argv) {
  // A failure of the kit itself (a bad $QUARN_READINESS_SIGNAL, a thread or
  // a file it cannot make) ends it with 99 and the reason, never a crash.
  try {
    return static_cast<int>(check(argc, argv));
  } catch (const std::exception& error) {
    stop(exit_status::kit_broken,
         std::string("the kit could not work: ") + error.what());
  }
}
