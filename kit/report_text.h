// SPDX-License-Identifier: MIT
// The texts the reports share: a failure on one line, a command a person can
// run again, and YAML's quoting.
#pragma once

#include <string>
#include <vector>

#include "failure.h"
#include "record.h"
#include "settings.h"

namespace quarn::kit {

// The most failing runs, and failures of each, that a report lists.
inline constexpr size_t most_runs_shown = 5;
inline constexpr size_t most_failures_shown = 12;

// "events: 8 checks made, 2 not checked: former_tid, clone" for a run whose
// report was checked, else empty.
std::string checks_text(const run_record& run);

// "what: expected X, seen Y".
std::string one_line(const failure& f);

// The command line as a shell would take it, for a person to run again.
std::string shell_words(const std::vector<std::string>& words);

// The quarn-check command that runs scenario ID again as SETTINGS ran it,
// for a person to paste.
std::string reproduce_command(const run_settings& settings, const std::string& id);

// TEXT as a YAML double-quoted scalar.
std::string yaml_quoted(const std::string& text);

}  // namespace quarn::kit
