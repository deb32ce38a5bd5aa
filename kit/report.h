// SPDX-License-Identifier: MIT
// The reports of the verdicts: TAP on standard output, a summary line per
// scenario on standard error, and the --json and --junit files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "settings.h"
#include "verdict.h"

namespace quarn::kit {

// TAP version 13: the plan, then one test point per scenario with a YAML
// block saying what differed.
void write_tap(std::ostream& out, const std::vector<scenario_result>& results);

// A TAP stream that skips everything, for a tool that cannot run here.
void write_tap_skip(std::ostream& out, const std::string& why);

// The one-line summary of R for standard error.
std::string summary_line(const scenario_result& r);

// The verdicts and every run's observations as JSON, into PATH. SKIPPED is
// why the tool cannot run here (every scenario is then skipped, as in the
// TAP), empty where the scenarios were judged.
void write_json(const std::string& path, const std::vector<std::string>& tool,
                const run_settings& settings,
                const std::vector<scenario_result>& results, int exit_status,
                const std::string& skipped);

// The verdicts as a JUnit XML file, into PATH; SKIPPED as for write_json.
void write_junit(const std::string& path, const std::vector<std::string>& tool,
                 const std::vector<scenario_result>& results,
                 const std::string& skipped);

}  // namespace quarn::kit
