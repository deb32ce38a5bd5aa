// SPDX-License-Identifier: MIT
// The --json file: the verdicts and every run's observations.
#include "report.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "report_text.h"
#include "version.h"
#include "wait_status.h"

namespace quarn::kit {

namespace {

using json = nlohmann::json;

// The events checks made on RUN's report, and those not made with why.
void add_checks(json& object, const run_record& run) {
  // The same two keys go into whichever object is passed: the scenario's, for the run its verdict
  // points to, and each observation's.
  object["checks_made"] = run.checks_made;
  // Started as an explicit array because a default json value is null: with nothing left out, the
  // file then holds [] and not null.
  json skipped = json::array();
  for (const not_checked& n : run.unchecked)
    skipped.push_back({{"check", n.check}, {"why", n.why}});
  object["not_checked"] = skipped;
}

// What the tool attached to the subject did: its command, pid, end,
// output, and why the kernel refused it.
json attached_of(const run_record& run) {
  // The library reads a braced list of pairs that each begin with a string as an object. Both arms
  // of the conditional are wrapped in json so that they share one type, and a tool that was not
  // refused gets null.
  json attached{{"command", run.tool_command},
                {"pid", run.attacher_pid},
                {"threads", run.attached_threads},
                {"output", run.tool_output},
                {"refused", run.cannot_attach.empty() ? json(nullptr)
                                                      : json(run.cannot_attach)}};
  // Without a wait status there is no "end" key at all, so a reader must test for the key and not
  // for null.
  if (run.tool_wait_status) {
    ending end = ending_of(*run.tool_wait_status);
    // The key itself tells the kind of end: exit status 42 gives {"status": 42}, death by signal 6
    // gives {"signal": 6}.
    attached["end"] = {{end.by_signal ? "signal" : "status", end.number}};
  }
  return attached;
}

}  // namespace

// Builds the whole document in memory, one scenario at a time with its runs nested inside, and
// touches PATH only at the end. Throws std::runtime_error when the file cannot be written.
void write_json(const std::string& path, const std::vector<std::string>& tool,
                const run_settings& settings,
                const std::vector<scenario_result>& results, const check_end& end) {
  const std::string& skipped = end.skipped;
  json root{{"schema_version", json_schema_version},
            {"kit_version", kit_version()},
            {"tool", tool},
            {"subject", settings.subject},
            {"probe", settings.probe},
            {"tool_status", settings.tool_status_own ? "own" : "passes"},
            {"exit_status", end.exit_status},
            {"skipped", skipped.empty() ? json(nullptr) : json(skipped)},
            {"interrupted", end.interrupted.empty() ? json(nullptr) : json(end.interrupted)},
            {"scenarios", json::array()}};
  // An outcome that no scenario had still gets its key, with the count 0, so readers need not
  // handle a missing one.
  json totals = json::object();
  const verdict_totals counted = totals_of(results, !skipped.empty());
  for (outcome o : every_outcome) totals[outcome_name(o)] = counted.count(o);
  for (const scenario_result& r : results) {
    // Where the tool cannot run here, no scenario has a verdict, whatever
    // its runs showed: each is a skip.
    verdict v;
    if (skipped.empty())
      v = verdict_of(r);
    else
      v.said = outcome::skip;
    // The reason and the expectation's place are null where there is none, so these keys are
    // present in each scenario; the ones added below the list depend on the verdict.
    json scenario{{"id", r.s->id},
                  {"description", r.s->description},
                  {"verdict", outcome_name(v.said)},
                  {"reason", v.reason.empty() ? json(nullptr) : json(v.reason)},
                  {"expected_by", v.expected ? json(v.expected->where) : json(nullptr)},
                  {"failing", v.red()},
                  {"runs", v.runs},
                  {"failed_runs", v.failed},
                  {"flaky", v.flaky()},
                  {"seconds", v.seconds},
                  {"run_seconds", v.run_seconds},
                  {"reproduce", reproduce_command(settings, r.s->id)},
                  {"observations", json::array()}};
    if (v.checked != nullptr) add_checks(scenario, *v.checked);
    if (v.skipped()) scenario["skipped"] = v.refusal;
    // Runs are written even when the whole check counts as skipped, so what they showed is kept
    // beside the skip verdict.
    for (const run_record& run : r.runs) {
      json failures = json::array();
      for (const failure& f : run.failures)
        failures.push_back(
            {{"what", f.what}, {"expected", f.expected}, {"seen", f.seen}});
      json generations = json::array();
      for (const generation_record& g : run.generations)
        generations.push_back({{"ready", g.ready},
                               {"ready_from", g.ready_from},
                               {"ready_by_line", g.ready_by_line},
                               {"target", g.target},
                               {"signal", g.signal}});
      json threads = json::array();
      for (const thread_state& t : run.threads)
        threads.push_back({{"tid", t.tid},
                           {"own_tid", t.own_tid},
                           {"state", t.state},
                           {"wchan", t.wchan},
                           {"pending", t.pending}});
      json events = json::array();
      for (const event& e : run.events)
        events.push_back(json::parse(event_json(e)));
      // "passed" is about this run alone, having no failures; the scenario's verdict also weighs
      // the other runs and any expectation.
      json observed{{"run", run.run},
                    {"passed", run.failures.empty()},
                    {"seconds", run.seconds},
                    {"command", run.command},
                    {"tool_pid", run.tool_pid},
                    {"subject_pid", run.subject_pid},
                    {"subject_own_pid", run.ids.line_id(run.subject_pid)},
                    {"master_tid", run.master_tid},
                    {"readiness_signal", run.readiness_signal},
                    {"generations", generations},
                    {"lines", run.lines},
                    {"stderr", run.error_text},
                    {"timed_out", run.timed_out},
                    {"threads", threads},
                    {"events", events},
                    {"failures", failures}};
      if (run.wait_status) {
        ending end = ending_of(*run.wait_status);
        observed["end"] = {{end.by_signal ? "signal" : "status", end.number}};
      }
      // This key and the ones after it appear only where they apply. An attacher_pid of 0 means no
      // tool was attached to the subject.
      if (run.timed_out) observed["waiting_for"] = run.waiting_for;
      if (!run.checks_made.empty()) add_checks(observed, run);
      if (run.attacher_pid != 0) observed["attached"] = attached_of(run);
      if (!run.kept.empty()) observed["kept"] = run.kept;
      // push_back stores a copy, so a key set on observed after this line would not reach the
      // file; the same holds for scenario below.
      scenario["observations"].push_back(observed);
    }
    root["scenarios"].push_back(scenario);
  }
  root["totals"] = totals;
  // Opening truncates the file, so it waits until the document is complete: an exception while
  // building leaves an earlier report as it was.
  std::ofstream file(path);
  // Indents by one space and leaves non-ASCII text unescaped. Captured output can hold bytes that
  // are not UTF-8, on which dump would throw by default; replace writes U+FFFD for them.
  file << root.dump(1, ' ', false, json::error_handler_t::replace) << "\n";
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace quarn::kit
