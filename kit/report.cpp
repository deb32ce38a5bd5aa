// SPDX-License-Identifier: MIT
// Writes the verdicts in the forms a person and a CI system read.
#include "report.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

namespace quarn::kit {

namespace {

using json = nlohmann::json;

// Most failing runs, and failures of each, that a YAML block lists.
constexpr size_t most_runs_shown = 5;
// A run with 15 failures lists 12 and then an entry "more: 3". Failing runs past the fifth get no
// such entry, though failed_runs still counts them.
constexpr size_t most_failures_shown = 12;

// The total time of a scenario's runs.
double total_seconds(const scenario_result& r) {
  // Adds up each run's own duration, so runs that overlap in time count in full: two of 2 s give
  // 4.
  double seconds = 0;
  for (const run_record& run : r.runs) seconds += run.seconds;
  return seconds;
}

// The first failing run, or null.
const run_record* first_failing(const scenario_result& r) {
  // The pointer refers into R.runs and holds only while that vector is unchanged. Callers
  // dereference it without a null test, so they must first know that failed_runs() is above 0.
  for (const run_record& run : r.runs)
    if (!run.failures.empty()) return &run;
  return nullptr;
}

// "what: expected X, seen Y".
std::string one_line(const failure& f) {
  return f.what + ": expected " + f.expected + ", seen " + f.seen;
}

// The command line as a shell would take it, for a person to rerun.
std::string shell_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    // An empty word must be quoted as '' or it would vanish from the command. A word with any
    // character outside this list is quoted too, which covers spaces, $ and *.
    bool plain =
        !word.empty() && word.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW"
                             "XYZ0123456789-_./=:,+@%") == std::string::npos;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += (text.empty() ? "" : " ") + (plain ? word : quoted + "'");
  }
  return text;
}

}  // namespace

int scenario_result::failed_runs() const {
  // Counts runs, not failures: a run with three failures adds 1. A scenario without runs gives 0,
  // which the reports below show as passed.
  int failed = 0;
  for (const run_record& run : runs) failed += !run.failures.empty();
  return failed;
}

std::string yaml_quoted(const std::string& text) {
  std::string quoted = "\"";
  // Unsigned, because a plain char may be signed: bytes from 0x80 up would then be negative, pass
  // the test for control characters below and be escaped. As it is, UTF-8 text goes through
  // unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Holds the four characters of an escape such as \x1b and the final null, with room to
      // spare.
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

void write_tap(std::ostream& out, const std::vector<scenario_result>& results) {
  out << "TAP version 13\n1.." << results.size() << "\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const scenario_result& r = results[i];
    int failed = r.failed_runs();
    // Signed like failed, so that the two can be compared to tell flaky (1 of 3) from failed
    // throughout (3 of 3).
    int runs = static_cast<int>(r.runs.size());
    out << (failed == 0 ? "ok " : "not ok ") << i + 1 << " - " << r.s->id
        << "\n";
    // The indented "---" opens the test point's YAML block and "..." closes it, for passing
    // scenarios too. The indentation of every line between them carries the nesting.
    out << "  ---\n";
    out << "  scenario: " << yaml_quoted(r.s->id) << "\n";
    out << "  runs: " << runs << "\n";
    out << "  failed_runs: " << failed << "\n";
    if (failed > 0 && failed < runs) out << "  flaky: true\n";
    out << "  seconds: " << total_seconds(r) << "\n";
    if (failed > 0) {
      // first_failing cannot be null here, since failed is above 0.
      out << "  command: "
          << yaml_quoted(shell_words(first_failing(r)->command)) << "\n";
      out << "  failures:\n";
      size_t shown = 0;
      for (const run_record& run : r.runs) {
        // Passing runs are skipped before shown is raised, so the limit counts failing runs only:
        // the sixth of those ends the list.
        if (run.failures.empty()) continue;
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
        // The entry takes the place of a further failure in the same list, so a reader of
        // "differed" must expect an item that has no "what".
        if (run.failures.size() > most_failures_shown)
          out << "        - more: " << run.failures.size() - most_failures_shown
              << "\n";
      }
    }
    out << "  ...\n";
  }
  // The stream is pushed out now instead of whenever its buffer fills.
  out.flush();
}

void write_tap_skip(std::ostream& out, const std::string& why) {
  // The plan 1..0 announces no test points. WHY is written as it comes, so it has to be a single
  // line.
  out << "TAP version 13\n1..0 # SKIP " << why << "\n";
  out.flush();
}

std::string summary_line(const scenario_result& r) {
  int failed = r.failed_runs();
  int runs = static_cast<int>(r.runs.size());
  std::ostringstream line;
  // Three significant digits, not three decimals: 12.345 s prints as 12.3.
  line.precision(3);
  line << "quarn-check: " << r.s->id << ": ";
  if (failed == 0) {
    line << "ok, " << runs << (runs == 1 ? " run" : " runs") << " in "
         << total_seconds(r) << " s";
  } else {
    const run_record* first = first_failing(r);
    line << "FAILED " << failed << " of " << runs
         << (runs == 1 ? " run" : " runs") << (failed < runs ? " (flaky)" : "")
         << "; run " << first->run << ": " << one_line(first->failures.front());
    // The first failure is already on the line, so only the others are counted: three failures
    // give "and 2 more".
    if (first->failures.size() > 1)
      line << " (and " << first->failures.size() - 1 << " more)";
  }
  return line.str();
}

void write_json(const std::string& path, const std::vector<std::string>& tool,
                const run_settings& settings,
                const std::vector<scenario_result>& results, int exit_status) {
  // "scenarios" starts as an explicit empty array, so that it is still a list when there are no
  // results. The same holds for "observations" and the arrays of each run.
  json root{{"tool", tool},
            {"subject", settings.subject},
            {"probe", settings.probe},
            {"tool_status", settings.tool_status_own ? "own" : "passes"},
            {"exit_status", exit_status},
            {"scenarios", json::array()}};
  for (const scenario_result& r : results) {
    json scenario{
        {"id", r.s->id},
        {"description", r.s->description},
        {"verdict", r.failed_runs() == 0 ? "pass" : "fail"},
        {"runs", r.runs.size()},
        {"failed_runs", r.failed_runs()},
        {"flaky", r.failed_runs() > 0 &&
                      r.failed_runs() < static_cast<int>(r.runs.size())},
        {"observations", json::array()}};
    for (const run_record& run : r.runs) {
      json failures = json::array();
      for (const failure& f : run.failures)
        failures.push_back(
            {{"what", f.what}, {"expected", f.expected}, {"seen", f.seen}});
      json generations = json::array();
      for (const generation_record& g : run.generations)
        generations.push_back({{"ready", g.ready},
                               {"ready_from", g.ready_from},
                               {"target", g.target},
                               {"signal", g.signal}});
      json threads = json::array();
      for (const thread_state& t : run.threads)
        threads.push_back({{"tid", t.tid},
                           {"state", t.state},
                           {"wchan", t.wchan},
                           {"pending", t.pending}});
      json events = json::array();
      // event_json returns text. Parsing it nests the event as a JSON value instead of a quoted
      // string, and throws if the text is not valid JSON.
      for (const event& e : run.events)
        events.push_back(json::parse(event_json(e)));
      json observed{{"run", run.run},
                    {"passed", run.failures.empty()},
                    {"seconds", run.seconds},
                    {"command", run.command},
                    {"tool_pid", run.tool_pid},
                    {"subject_pid", run.subject_pid},
                    {"master_tid", run.master_tid},
                    {"readiness_signal", run.readiness_signal},
                    {"generations", generations},
                    {"lines", run.lines},
                    {"stderr", run.error_text},
                    {"timed_out", run.timed_out},
                    {"threads", threads},
                    {"events", events},
                    {"failures", failures}};
      // Without a wait status there is no "end" key at all, so readers must allow for its absence.
      if (run.wait_status) {
        ending end = ending_of(*run.wait_status);
        // The key itself tells how the process ended: {"signal": 9} for a kill, {"status": 1} for
        // an exit.
        observed["end"] = {{end.by_signal ? "signal" : "status", end.number}};
      }
      if (run.timed_out) observed["waiting_for"] = run.waiting_for;
      if (!run.kept.empty()) observed["kept"] = run.kept;
      scenario["observations"].push_back(observed);
    }
    root["scenarios"].push_back(scenario);
  }
  std::ofstream file(path);
  // Output captured from a run may hold bytes that are not UTF-8, on which dump throws by default.
  // The replace handler writes the replacement character U+FFFD for them instead.
  file << root.dump(1, ' ', false, json::error_handler_t::replace) << "\n";
  // A stream that could not be opened stays failed, so this test catches a bad path as well.
  if (!file) throw std::runtime_error("cannot write " + path);
}

void write_junit(const std::string& path, const std::vector<std::string>& tool,
                 const std::vector<scenario_result>& results) {
  pugi::xml_document document;
  pugi::xml_node suites = document.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  // The name tells suites of different tools apart; with no tool the suite is called "bare".
  std::string name = tool.empty() ? std::string("bare") : shell_words(tool);
  suite.append_attribute("name") = ("quarn-check " + name).c_str();
  suite.append_attribute("tests") = static_cast<unsigned>(results.size());
  int failures = 0;
  double seconds = 0;
  for (const scenario_result& r : results) {
    // Adds 1 for each scenario with a failing run, however many failed, to match "tests", which
    // counts scenarios and not runs.
    failures += r.failed_runs() > 0;
    seconds += total_seconds(r);
  }
  suite.append_attribute("failures") = failures;
  suite.append_attribute("errors") = 0;
  suite.append_attribute("time") = seconds;
  for (const scenario_result& r : results) {
    pugi::xml_node test = suite.append_child("testcase");
    test.append_attribute("classname") = "quarn-check";
    test.append_attribute("name") = r.s->id.c_str();
    test.append_attribute("time") = total_seconds(r);
    // A testcase without a failure element counts as passed.
    if (r.failed_runs() == 0) continue;
    const run_record* first = first_failing(r);
    // The message carries only the first failure of the first failing run. The element's text
    // below has the failures of all runs, without the limits the TAP block applies.
    std::string message = std::to_string(r.failed_runs()) + " of " +
                          std::to_string(r.runs.size()) + " runs failed; run " +
                          std::to_string(first->run) + ": " +
                          one_line(first->failures.front());
    std::string details = "command: " + shell_words(first->command) + "\n";
    for (const run_record& run : r.runs)
      for (const failure& f : run.failures)
        details += "run " + std::to_string(run.run) + ": " + one_line(f) + "\n";
    pugi::xml_node failed = test.append_child("failure");
    failed.append_attribute("message") = message.c_str();
    failed.append_attribute("type") =
        r.failed_runs() < static_cast<int>(r.runs.size()) ? "flaky" : "failed";
    // Set as plain text: pugixml escapes <, > and & when it saves, so failure texts need no
    // escaping here.
    failed.append_child(pugi::node_pcdata).set_value(details.c_str());
  }
  // save_file reports failure by its return value, not by throwing, so it is turned into the same
  // exception as in write_json.
  if (!document.save_file(path.c_str(), "  "))
    throw std::runtime_error("cannot write " + path);
}

}  // namespace quarn::kit
