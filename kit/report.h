// SPDX-License-Identifier: MIT
// The reports of the verdicts: TAP on standard output, a summary line per
// scenario on standard error, and the --json, --junit and --markdown files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "settings.h"
#include "verdict.h"

namespace quarn::kit {

// How the kit's work ended, which every report tells the same way.
struct check_end {
  int exit_status = 0;
  std::string skipped;      // why TOOL cannot run here (all skipped); or empty
  std::string interrupted;  // the signal that stopped the runs; or empty
  size_t unjudged = 0;      // interrupted: the scenarios not judged
};

// TAP version 13: the plan, then one test point per scenario with a YAML
// block saying what differed.
// A failing scenario's block also gives the command that runs it again.
void write_tap(std::ostream& out, const std::vector<scenario_result>& results,
               const run_settings& settings);

// A TAP stream that skips everything, for a tool that cannot run here.
void write_tap_skip(std::ostream& out, const std::string& why);

// The "Bail out!" line that ends the TAP of runs stopped by a signal.
void write_tap_bail_out(std::ostream& out, const std::string& why);

// The one-line summary of R for standard error.
std::string summary_line(const scenario_result& r);

// The verdicts and every run's observations as JSON, into PATH, with how the
// work ENDed (where the tool cannot run here, every scenario is skipped).
void write_json(const std::string& path, const std::vector<std::string>& tool,
                const run_settings& settings,
                const std::vector<scenario_result>& results, const check_end& end);

// The verdicts as a JUnit XML file, into PATH; END as for write_json.
void write_junit(const std::string& path, const run_settings& settings,
                 const std::vector<scenario_result>& results, const check_end& end);

// The verdicts as a GitHub-flavoured Markdown table, into PATH, below a line
// with the totals and the tool; END as for write_json.
void write_markdown(const std::string& path, const run_settings& settings,
                    const std::vector<scenario_result>& results, const check_end& end);

}  // namespace quarn::kit
