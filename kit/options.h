// SPDX-License-Identifier: MIT
// quarn-check's command line: the options as given, and what every run of
// the call shares, made from them.
#pragma once

#include <string>
#include <vector>

#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// The options as given.
struct options {
  bool list = false;
  std::vector<std::string> globs;
  int repeat = 1;
  double timeout = 30;
  int jobs = 1;
  bool load = false;
  std::string keep;
  std::string adapter = "none";
  std::string tool_status = "passes";
  std::string junit;
  std::string json;
  std::string markdown;
  std::string expect;   // the expect file; empty: none
  bool strict = false;  // a pass the expect file names fails the check
  std::string subject;
  std::string probe;
  std::string shapes;  // quarn-shapes; empty: beside quarn-check
  bool attach = false;
  bool observe = false;
  bool observe_each = false;
  std::string ready_line;
  std::vector<std::string> tool;
};

// Parses the command line; --help prints the usage and --version the
// version, each ending quarn-check with 0; a usage error ends it with 2.
options parse_options(int argc, char** argv);

// The scenarios O's globs select, in table order; a glob that matches
// nothing is a usage error.
std::vector<const scenario*> select_scenarios(const options& o);

// What every run shares, from O: the subject, the probe and the tool found,
// the adapter checked against TOOL-ARGS, the outputs checked writable. Ends
// quarn-check with the documented status when one of them cannot be had.
// A TOOL that is not found, or a host without /proc or pseudo-terminals
// (what_host_refuses), is no error here: CANNOT_RUN says why it cannot run,
// for the reports to skip every scenario with.
run_settings settings_of(const options& o, std::string& cannot_run);

}  // namespace quarn::kit
