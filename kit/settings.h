// SPDX-License-Identifier: MIT
// What every run of one quarn-check call shares, from its options.
#pragma once

#include <string>
#include <vector>

namespace quarn::kit {

struct adapter;

struct run_settings {
  std::vector<std::string> tool;    // TOOL (a path) and TOOL-ARGS; empty: bare
  std::string subject;              // quarn-exec
  std::string probe;                // quarn-probe
  std::string shapes;               // quarn-shapes, the shapes' subject
  double timeout_seconds = 30;      // per run, before the scenario's scale
  bool tool_status_own = false;     // the tool's exit status is its own
  const adapter* reader = nullptr;  // how to read the tool's report; null: none
  std::string keep_dir;  // where failing runs' logs go; empty: nowhere
  // --attach: the subject starts bare and TOOL attaches to it by its pid.
  bool attach = false;
  // --observe: TOOL is started once before the runs and watches every
  // process; the subjects run bare and its events are read once it is
  // stopped.
  bool observe = false;
  // --observe-each (with observe): TOOL is started for each run instead,
  // ready before its subject starts and stopped after it ends.
  bool observe_each = false;
  // --ready-line: the tool is ready at a line of its output matching it;
  // empty: at its {ready} file, if TOOL-ARGS name one, else once attached
  // (--attach; --observe needs one of the two).
  std::string ready_line;
  // The options that change a verdict, as given: with "--scenario ID", "--"
  // and TOOL after them, the command that runs one scenario again.
  std::vector<std::string> verdict_options;
};

// The subject a run starts: quarn-shapes for a scenario with a shape,
// else quarn-exec.
inline const std::string& subject_for(const run_settings& settings,
                                      bool shaped) {
  return shaped ? settings.shapes : settings.subject;
}

}  // namespace quarn::kit
