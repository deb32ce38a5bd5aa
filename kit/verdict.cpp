// SPDX-License-Identifier: MIT
// Adding up a scenario's runs, and what the expect file makes of them.
#include "verdict.h"

namespace quarn::kit {

const char* outcome_name(outcome o) {
  switch (o) {
    case outcome::pass: return "pass";
    case outcome::fail: return "fail";
    case outcome::known: return "known";
    case outcome::fixed: return "fixed";
  }
  return "fail";
}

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
  if (result.expected == nullptr) {
    v.said = v.passed() ? outcome::pass : outcome::fail;
  } else {
    v.said = v.passed() ? outcome::fixed : outcome::known;
    v.reason = result.expected->reason;
    v.strict = result.expected->strict;
  }
  return v;
}

}  // namespace quarn::kit
