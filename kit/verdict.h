// SPDX-License-Identifier: MIT
// The verdict of each scenario over its runs, worked out once for every
// report.
#pragma once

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
// names is known, a pass of a scenario it names is fixed.
enum class outcome { pass, fail, known, fixed };

// OUTCOME's name in every report: "pass", "fail", "known", "fixed".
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
  std::string reason;   // known or fixed: the expect file's reason
  bool strict = false;  // fixed: --strict makes it fail the check
  // Passed: no run failed. Flaky: some failed, some passed. Skipped: none
  // failed, and the kernel refused an attach.
  bool passed() const { return failed == 0; }
  bool skipped() const { return failed == 0 && refused > 0; }
  bool flaky() const { return failed > 0 && failed < runs; }
  // Turns the check's status red: a failure the expect file does not name,
  // or, under --strict, a pass of one it names.
  bool red() const { return said == outcome::fail || (said == outcome::fixed && strict); }
};

verdict verdict_of(const scenario_result& result);

// The seconds from the first start to the last end of RUNS.
double elapsed_seconds(const std::vector<const run_record*>& runs);

}  // namespace quarn::kit
