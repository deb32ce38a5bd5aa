// SPDX-License-Identifier: MIT
// The verdict of each scenario over its runs, worked out once for every
// report.
#pragma once

#include <vector>

#include "record.h"
#include "scenarios.h"

namespace quarn::kit {

// The runs of one scenario.
struct scenario_result {
  const scenario* s = nullptr;
  std::vector<run_record> runs;
};

// What the runs of one scenario add up to.
struct verdict {
  int runs = 0;
  int failed = 0;      // runs with at least one failure
  double seconds = 0;  // the runs' time, added up
  const run_record* first_failing = nullptr;
  // The first run whose report was checked: which checks were made.
  const run_record* checked = nullptr;
  // Passed: no run failed. Flaky: some failed, some passed.
  bool passed() const { return failed == 0; }
  bool flaky() const { return failed > 0 && failed < runs; }
};

verdict verdict_of(const scenario_result& result);

}  // namespace quarn::kit
