// SPDX-License-Identifier: MIT
// TAP version 13 on standard output, and the summary lines.
#include "report.h"

#include <sstream>

#include "report_text.h"
#include "wait_status.h"

namespace quarn::kit {

namespace {

// The events checks made on RUN's report and those not made, with why.
void write_checks(std::ostream& out, const run_record& run) {
  out << "  checks_made: [";
  // The separator goes before each entry but the first, so two checks give [a, b] and none gives
  // [], which is still a valid YAML list.
  for (size_t i = 0; i < run.checks_made.size(); ++i)
    out << (i ? ", " : "") << yaml_quoted(run.checks_made[i]);
  out << "]\n";
  // A bare key with no entries under it would read as null in YAML, so the empty case writes an
  // explicit empty list.
  if (run.unchecked.empty()) {
    out << "  not_checked: []\n";
    return;
  }
  out << "  not_checked:\n";
  for (const not_checked& n : run.unchecked)
    out << "    - check: " << yaml_quoted(n.check) << "\n"
        << "      why: " << yaml_quoted(n.why) << "\n";
}

// The TODO directive of V's test point: a known failure's reason, or
// "fixed" for a pass the expect file did not expect, unless --strict makes
// that a failure that counts.
std::string tap_directive(const verdict& v) {
  if (v.said == outcome::known) return " # TODO " + v.reason;
  if (v.said == outcome::fixed && !v.strict) return " # TODO fixed";
  return "";
}

}  // namespace

// Takes one verdict per scenario and writes its test point followed by a YAML block. The command,
// the reproduce line and the failures appear only when some run failed.
void write_tap(std::ostream& out, const std::vector<scenario_result>& results,
               const run_settings& settings) {
  // The plan comes first, so the number of test points written below has to equal results.size();
  // three results give "1..3".
  out << "TAP version 13\n1.." << results.size() << "\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const scenario_result& r = results[i];
    const verdict v = verdict_of(r);
    const int failed = v.failed, runs = v.runs;
    out << (v.passed() && !v.red() ? "ok " : "not ok ") << i + 1 << " - "
        << r.s->id
        << (v.skipped() ? " # SKIP " + v.refusal : tap_directive(v)) << "\n";
    // The block's two-space indent ties it to the test point above, and the "..." after the last
    // key closes it on every path through the loop.
    out << "  ---\n";
    out << "  scenario: " << yaml_quoted(r.s->id) << "\n";
    out << "  verdict: " << outcome_name(v.said) << "\n";
    if (!v.reason.empty()) {
      out << "  reason: " << yaml_quoted(v.reason) << "\n";
      out << "  expected_by: " << yaml_quoted(v.expected->where) << "\n";
    }
    if (v.said == outcome::fixed && v.strict) out << "  strict: true\n";
    out << "  runs: " << runs << "\n";
    out << "  failed_runs: " << failed << "\n";
    if (v.flaky()) out << "  flaky: true\n";
    out << "  seconds: " << v.seconds << "\n";
    out << "  run_seconds: " << v.run_seconds << "\n";
    if (v.checked != nullptr) write_checks(out, *v.checked);
    // first_failing is dereferenced only under this guard, since it takes a failed run to have
    // one.
    if (failed > 0) {
      out << "  command: " << yaml_quoted(shell_words(v.first_failing->command))
          << "\n";
      if (!v.first_failing->tool_command.empty())
        out << "  attached: "
            << yaml_quoted(shell_words(v.first_failing->tool_command)) << "\n";
      out << "  reproduce: " << yaml_quoted(reproduce_command(settings, r.s->id)) << "\n";
      out << "  failures:\n";
      size_t shown = 0;
      for (const run_record& run : r.runs) {
        if (run.failures.empty()) continue;
        // Passing runs were skipped before this count, so the limit applies to failing runs alone.
        // With a limit of 2, the third failing run ends the loop; failed_runs above still gives
        // the full number.
        if (++shown > most_runs_shown) break;
        out << "    - run: "
            << yaml_quoted(std::to_string(run.run) + " of " +
                           std::to_string(runs))
            << "\n";
        if (!run.kept.empty())
          out << "      kept: " << yaml_quoted(run.kept) << "\n";
        out << "      differed:\n";
        for (size_t f = 0; f < run.failures.size() && f < most_failures_shown;
             ++f) {
          out << "        - what: " << yaml_quoted(run.failures[f].what)
              << "\n";
          out << "          expected: " << yaml_quoted(run.failures[f].expected)
              << "\n";
          out << "          seen: " << yaml_quoted(run.failures[f].seen)
              << "\n";
        }
        // Says how many differences were cut: 7 failures under a limit of 5 list five and then
        // "more: 2".
        if (run.failures.size() > most_failures_shown)
          out << "        - more: " << run.failures.size() - most_failures_shown
              << "\n";
      }
    }
    out << "  ...\n";
  }
  out.flush();
}

// WHY is written unquoted, so it must be a single line: text after a newline would be read as TAP
// of its own.
void write_tap_bail_out(std::ostream& out, const std::string& why) {
  out << "Bail out! " << why << "\n";
  out.flush();
}

// The plan "1..0" makes this a complete TAP document, so it is written in place of write_tap's
// output, not along with it.
void write_tap_skip(std::ostream& out, const std::string& why) {
  out << "TAP version 13\n1..0 # SKIP " << why << "\n";
  out.flush();
}

std::string summary_line(const scenario_result& r) {
  const verdict v = verdict_of(r);
  const int failed = v.failed, runs = v.runs;
  std::ostringstream line;
  // Three significant digits, not decimals: 12.345 seconds prints as 12.3. Integer counts are
  // unaffected.
  line.precision(3);
  line << "quarn-check: " << r.s->id << ": ";
  if (!v.reason.empty())
    line << outcome_name(v.said) << " (" << v.reason << "): ";
  // Tested before the failure count, so a skipped scenario with no failed runs is not reported as
  // ok.
  if (v.skipped()) {
    line << "skipped: " << v.refusal;
  } else if (failed == 0) {
    line << "ok";
    if (v.checked != nullptr) line << " (" << checks_text(*v.checked) << ")";
    line << ", " << runs << (runs == 1 ? " run" : " runs") << " in "
         << v.seconds << " s";
  } else {
    const run_record* first = v.first_failing;
    line << "FAILED " << failed << " of " << runs
         << (runs == 1 ? " run" : " runs") << (v.flaky() ? " (flaky)" : "")
         << "; run " << first->run << ": " << one_line(first->failures.front());
    // Only the first failure of the first failing run is spelled out; with four in that run, this
    // adds "(and 3 more)".
    if (first->failures.size() > 1)
      line << " (and " << first->failures.size() - 1 << " more)";
  }
  if (v.said == outcome::fixed)
    line << "; " << v.expected->where << " expects a failure"
         << (v.strict ? ", and --strict fails it" : ": remove it");
  return line.str();
}

}  // namespace quarn::kit
