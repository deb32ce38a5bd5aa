// SPDX-License-Identifier: MIT
// The --junit file.
#include "report.h"

#include <pugixml.hpp>
#include <stdexcept>

#include "report_text.h"
#include "wait_status.h"

namespace quarn::kit {

namespace {

// A <property> named NAME with VALUE in PROPERTIES.
void add_property(pugi::xml_node properties, const std::string& name, const std::string& value) {
  pugi::xml_node property = properties.append_child("property");
  property.append_attribute("name") = name.c_str();
  property.append_attribute("value") = value.c_str();
}

// The events checks made on RUN's report, and those not made, as the
// test case's properties: checks_made and not_checked (comma-separated
// names), and not_checked.NAME with each one's reason.
void add_checks(pugi::xml_node test, const run_record& run) {
  pugi::xml_node properties = test.append_child("properties");
  auto property = [&](const std::string& name, const std::string& value) {
    add_property(properties, name, value);
  };
  std::string made, skipped;
  for (const std::string& name : run.checks_made)
    made += (made.empty() ? "" : ",") + name;
  for (const not_checked& n : run.unchecked)
    skipped += (skipped.empty() ? "" : ",") + n.check;
  property("checks_made", made);
  property("not_checked", skipped);
  for (const not_checked& n : run.unchecked)
    property("not_checked." + n.check, n.why);
}

// A fixed scenario: it passed although EXPECTED names it, which a
// system-out says; under --strict that is a failure of type "fixed".
void add_fixed(pugi::xml_node test, const verdict& v, const expectation& expected) {
  const std::string message = "fixed: " + v.reason + "; " + expected.where +
                              " expects a failure, and every run passed";
  if (v.strict) {
    pugi::xml_node failed = test.append_child("failure");
    failed.append_attribute("message") = (message + " (--strict)").c_str();
    failed.append_attribute("type") = "fixed";
    return;
  }
  test.append_child("system-out").append_child(pugi::node_pcdata).set_value(message.c_str());
}

}  // namespace

void write_junit(const std::string& path, const run_settings& settings,
                 const std::vector<scenario_result>& results, const check_end& end) {
  const std::vector<std::string>& tool = settings.tool;
  const std::string& skipped = end.skipped;
  pugi::xml_document document;
  pugi::xml_node suites = document.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  std::string name = tool.empty() ? std::string("bare") : shell_words(tool);
  suite.append_attribute("name") = ("quarn-check " + name).c_str();
  suite.append_attribute("tests") = static_cast<unsigned>(results.size());
  const verdict_totals totals = totals_of(results, !skipped.empty());
  std::vector<const run_record*> every_run;
  for (const scenario_result& r : results)
    for (const run_record& run : r.runs) every_run.push_back(&run);
  // The suite's time is the check's, from its first run to its last.
  const double seconds = skipped.empty() ? elapsed_seconds(every_run) : 0;
  // A known failure is skipped as well, so that it does not count.
  const int skips = totals.count(outcome::skip) + totals.count(outcome::known);
  if (skips > 0) suite.append_attribute("skipped") = skips;
  suite.append_attribute("failures") = totals.red;
  suite.append_attribute("errors") = 0;
  suite.append_attribute("time") = seconds;
  // How the check ended, which the cases alone cannot say: its status, and
  // the signal that stopped it before the cases missing were judged.
  pugi::xml_node properties = suite.append_child("properties");
  add_property(properties, "exit_status", std::to_string(end.exit_status));
  if (!end.interrupted.empty()) {
    add_property(properties, "interrupted", end.interrupted);
    add_property(properties, "not_judged", std::to_string(end.unjudged));
  }
  for (const scenario_result& r : results) {
    pugi::xml_node test = suite.append_child("testcase");
    test.append_attribute("classname") = "quarn-check";
    test.append_attribute("name") = r.s->id.c_str();
    if (!skipped.empty()) {
      test.append_attribute("time") = 0;
      test.append_child("skipped").append_attribute("message") = skipped.c_str();
      continue;
    }
    const verdict v = verdict_of(r);
    test.append_attribute("time") = v.seconds;
    if (v.checked != nullptr) add_checks(test, *v.checked);
    if (v.skipped()) {
      test.append_child("skipped").append_attribute("message") = v.refusal.c_str();
      continue;
    }
    if (v.said == outcome::fixed) {
      add_fixed(test, v, *v.expected);
      continue;
    }
    if (v.passed()) continue;
    const run_record* first = v.first_failing;
    std::string message = std::to_string(v.failed) + " of " +
                          std::to_string(v.runs) + " runs failed; run " +
                          std::to_string(first->run) + ": " +
                          one_line(first->failures.front());
    std::string details = "reproduce: " + reproduce_command(settings, r.s->id) +
                          "\ncommand: " + shell_words(first->command) + "\n";
    for (const run_record& run : r.runs)
      for (const failure& f : run.failures)
        details += "run " + std::to_string(run.run) + ": " + one_line(f) + "\n";
    if (v.said == outcome::known) {
      // Known: skipped, so that it does not count, with what differed kept.
      test.append_child("skipped").append_attribute("message") = ("known: " + v.reason).c_str();
      test.append_child("system-out").append_child(pugi::node_pcdata).set_value(
          (v.expected->where + " expects it to fail: " + message + "\n" + details).c_str());
      continue;
    }
    pugi::xml_node failed = test.append_child("failure");
    failed.append_attribute("message") = message.c_str();
    failed.append_attribute("type") = v.flaky() ? "flaky" : "failed";
    failed.append_child(pugi::node_pcdata).set_value(details.c_str());
  }
  if (!document.save_file(path.c_str(), "  "))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace quarn::kit
