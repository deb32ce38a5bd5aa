// SPDX-License-Identifier: MIT
// Adding up a scenario's runs.
#include "verdict.h"

namespace quarn::kit {

verdict verdict_of(const scenario_result& result) {
  verdict v;
  v.runs = static_cast<int>(result.runs.size());
  for (const run_record& run : result.runs) {
    v.seconds += run.seconds;
    if (v.checked == nullptr && !run.checks_made.empty()) v.checked = &run;
    if (run.failures.empty()) continue;
    ++v.failed;
    if (v.first_failing == nullptr) v.first_failing = &run;
  }
  return v;
}

}  // namespace quarn::kit
