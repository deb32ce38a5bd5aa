// SPDX-License-Identifier: MIT
// The --markdown file: the verdicts as a GitHub-flavoured Markdown table for
// a person, such as a CI job's summary.
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "report.h"
#include "report_text.h"
#include "version.h"

namespace quarn::kit {

namespace {

// The longest text a cell shows: the --json file has the rest.
constexpr size_t longest_cell = 500;

// TEXT cut to longest_cell bytes, at the start of a character, with "…"
// where it was cut.
std::string shortened(const std::string& text) {
  if (text.size() <= longest_cell) return text;
  size_t cut = longest_cell;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// TEXT as a cell that shows it as it is: Markdown's punctuation escaped,
// so that "<... resumed>" is no HTML tag nor "*" emphasis, and a line break
// as <br>.
std::string text_cell(const std::string& text) {
  std::string cell;
  for (char c : shortened(text)) {
    if (c == '\n') {
      cell += "<br>";
      continue;
    }
    if (std::string_view("\\`*_[]<>&|~$").find(c) != std::string_view::npos) cell += '\\';
    cell += c;
  }
  return cell;
}

// TEXT as code, one code span a line: a fence longer than any run of
// backticks in it, and in a table "|" escaped, which it needs even in code.
std::string code_span(const std::string& text, bool in_table) {
  std::string cell;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    size_t longest = 0, run = 0;
    for (char c : line) longest = std::max(longest, run = c == '`' ? run + 1 : 0);
    const std::string fence(longest + 1, '`');
    const std::string pad = !line.empty() && (line.front() == '`' || line.back() == '`') ? " " : "";
    std::string escaped;
    for (char c : line) escaped += c == '|' && in_table ? std::string("\\|") : std::string(1, c);
    cell += (cell.empty() ? "" : "<br>") + fence + pad + escaped + pad + fence;
    start = end + 1;
  }
  return cell;
}

// TEXT as code in a cell.
std::string code_cell(const std::string& text) { return code_span(text, true); }

// The verdict cell: what the scenario's runs came to, a failure that counts
// in bold, and the expect file's reason.
std::string verdict_cell(const verdict& v) {
  if (v.skipped()) return "skip: " + text_cell(v.refusal);  // attach refused
  std::string said = outcome_name(v.said);
  if (v.red()) said = "**" + said + "**";
  if (v.flaky()) said += " (flaky)";
  if (v.said == outcome::fixed && v.strict) said += " (--strict)";
  return v.reason.empty() ? said : said + ": " + text_cell(v.reason);
}

// The line above the table: the kit, the tool, how many scenarios came to
// each verdict and the exit status, or why none has one.
std::string totals_line(const run_settings& settings,
                        const std::vector<scenario_result>& results, const check_end& end) {
  std::string line = std::string("**quarn-check ") + kit_version() + "** under " +
                     (settings.tool.empty() ? std::string("no tool (bare)")
                                            : code_span(shell_words(settings.tool), false)) +
                     ": " + std::to_string(results.size()) + " scenarios";
  if (!end.skipped.empty()) {
    line += ", all skipped: " + text_cell(end.skipped);
  } else {
    const verdict_totals totals = totals_of(results, false);
    for (outcome o : every_outcome)
      line += std::string(o == outcome::pass ? ": " : ", ") +
              std::to_string(totals.count(o)) + " " + outcome_name(o);
  }
  if (!end.interrupted.empty())
    line += "; interrupted by " + end.interrupted + ", " + std::to_string(end.unjudged) +
            " more not judged";
  return line + "; exit status " + std::to_string(end.exit_status);
}

// One row: scenario, verdict, runs, the first difference and the command
// that runs it again.
std::string row(const run_settings& settings, const scenario_result& r, const check_end& end) {
  if (!end.skipped.empty()) return "| " + code_cell(r.s->id) + " | skip | 0 | | |";
  const verdict v = verdict_of(r);
  std::string runs = std::to_string(v.runs);
  std::string difference, again;
  if (v.failed > 0) {
    runs = std::to_string(v.failed) + " of " + runs + " failed";
    const run_record& first = *v.first_failing;
    difference = "run " + std::to_string(first.run) + ": " + one_line(first.failures.front());
    if (first.failures.size() > 1)
      difference += " (and " + std::to_string(first.failures.size() - 1) + " more)";
    again = reproduce_command(settings, r.s->id);
  }
  return "| " + code_cell(r.s->id) + " | " + verdict_cell(v) + " | " + runs + " | " +
         text_cell(difference) + " | " + code_cell(again) + " |";
}

}  // namespace

void write_markdown(const std::string& path, const run_settings& settings,
                    const std::vector<scenario_result>& results, const check_end& end) {
  std::ofstream file(path);
  file << totals_line(settings, results, end) << "\n\n"
       << "| scenario | verdict | runs | first difference | reproduce |\n"
       << "| --- | --- | --- | --- | --- |\n";
  for (const scenario_result& r : results) file << row(settings, r, end) << "\n";
  file.flush();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace quarn::kit
