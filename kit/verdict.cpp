// SPDX-License-Identifier: MIT
// Adding up a scenario's runs, and what the expect file makes of them.
#include "verdict.h"

#include <algorithm>

namespace quarn::kit {

// Judges each scenario from its runs. verdict_of gathers failures and refusals in one pass, then
// lets the expect line turn a pass into fixed or a failure into known; totals_of counts those
// outcomes. A verdict points into the scenario_result it came from, whose runs must outlive it.
const char* outcome_name(outcome o) {
  switch (o) {
    case outcome::pass: return "pass";
    case outcome::fail: return "fail";
    case outcome::known: return "known";
    case outcome::fixed: return "fixed";
    case outcome::skip: return "skip";
  }
  return "fail";
}

double elapsed_seconds(const std::vector<const run_record*>& runs) {
  if (runs.empty()) return 0;
  // Seeded from a real run, since a zero start would win every min. Runs starting at 10 for 5 s
  // and at 12 for 1 s give 15 - 10 = 5, not 6.
  double first = runs.front()->started;
  double last = runs.front()->started + runs.front()->seconds;
  for (const run_record* run : runs) {
    first = std::min(first, run->started);
    last = std::max(last, run->started + run->seconds);
  }
  return last - first;
}

verdict verdict_of(const scenario_result& result) {
  verdict v;
  v.runs = static_cast<int>(result.runs.size());
  std::vector<const run_record*> runs;
  for (const run_record& run : result.runs) runs.push_back(&run);
  v.seconds = elapsed_seconds(runs);
  for (const run_record& run : result.runs) {
    v.run_seconds += run.seconds;
    if (v.checked == nullptr && !run.checks_made.empty()) v.checked = &run;
    // A refused run that also has failures counts as failed, not refused.
    if (!run.cannot_attach.empty() && run.failures.empty()) {
      if (v.refused++ == 0) v.refusal = run.cannot_attach;
      continue;
    }
    if (run.failures.empty()) continue;
    ++v.failed;
    if (v.first_failing == nullptr) v.first_failing = &run;
  }
  // One refusal among clean runs is enough to skip; one failure outweighs any number of refusals.
  if (v.failed == 0 && v.refused > 0) {
    v.said = outcome::skip;
  } else if (result.expected == nullptr) {
    v.said = v.passed() ? outcome::pass : outcome::fail;
  } else {
    v.said = v.passed() ? outcome::fixed : outcome::known;
    v.expected = result.expected;
    v.reason = result.expected->reason;
    v.strict = result.expected->strict;
  }
  return v;
}

verdict_totals totals_of(const std::vector<scenario_result>& results, bool none_judged) {
  verdict_totals totals;
  for (const scenario_result& r : results) {
    // Runs are not looked at here, so red stays 0.
    if (none_judged) {
      ++totals.of[static_cast<size_t>(outcome::skip)];
      continue;
    }
    const verdict v = verdict_of(r);
    ++totals.of[static_cast<size_t>(v.said)];
    totals.red += v.red();
  }
  return totals;
}

}  // namespace quarn::kit
