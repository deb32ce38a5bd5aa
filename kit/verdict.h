// SPDX-License-Identifier: MIT
// The verdict of each scenario over its runs, worked out once for every
// report.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "expect.h"
#include "record.h"
#include "scenarios.h"

namespace quarn::kit {

// The runs of one scenario.
struct scenario_result {
  const scenario* s = nullptr;
  std::vector<run_record> runs;
  // The expect file's line that names this scenario; null where none does.
  const expectation* expected = nullptr;
};

// A scenario's verdict once the expect file has had its say: a failure it
// names is known, a pass of a scenario it names is fixed. Skip: no run
// failed and the kernel refused an attach, which no expect file changes
// (the scenario was not judged, so it can be neither known nor fixed).
enum class outcome { pass, fail, known, fixed, skip };

// Every outcome, in the order the reports count them.
inline constexpr outcome every_outcome[] = {outcome::pass, outcome::fail, outcome::known,
                                            outcome::fixed, outcome::skip};

// OUTCOME's name in every report: "pass", "fail", "known", "fixed", "skip".
const char* outcome_name(outcome o);

// What the runs of one scenario add up to.
struct verdict {
  int runs = 0;
  int failed = 0;      // runs with at least one failure
  // From the first run's start to the last run's end: less than the runs'
  // times added up where --jobs ran them at once.
  double seconds = 0;
  double run_seconds = 0;  // the runs' own times, added up
  const run_record* first_failing = nullptr;
  // The first run whose report was checked: which checks were made.
  const run_record* checked = nullptr;
  // Runs whose attach the kernel refused, and why the first was.
  int refused = 0;
  std::string refusal;
  outcome said = outcome::pass;
  // Known or fixed: the expect file's line, and its reason; else null and
  // empty.
  const expectation* expected = nullptr;
  std::string reason;
  bool strict = false;  // fixed: --strict makes it fail the check
  // Passed: no run failed. Flaky: some failed, some passed.
  bool passed() const { return failed == 0; }
  bool skipped() const { return said == outcome::skip; }
  bool flaky() const { return failed > 0 && failed < runs; }
  // Turns the check's status red: a failure the expect file does not name,
  // or, under --strict, a pass of one it names.
  bool red() const { return said == outcome::fail || (said == outcome::fixed && strict); }
};

verdict verdict_of(const scenario_result& result);

// How many scenarios came to each outcome, and how many of them turn the
// check's status red: what every report and the exit status count.
struct verdict_totals {
  int of[std::size(every_outcome)] = {};
  int red = 0;
  int count(outcome o) const { return of[static_cast<size_t>(o)]; }
};

// The totals of RESULTS; with NONE_JUDGED (the tool cannot run here), every
// scenario is a skip.
verdict_totals totals_of(const std::vector<scenario_result>& results, bool none_judged);

// The seconds from the first start to the last end of RUNS.
double elapsed_seconds(const std::vector<const run_record*>& runs);

}  // namespace quarn::kit
