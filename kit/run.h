// SPDX-License-Identifier: MIT
// One run of one scenario: its command, its drive, its judgement.
#pragma once

#include "record.h"
#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// Runs scenario S once (run number RUN) under SETTINGS: makes its folder
// and command, drives it, checks the ground truth and what the tool
// reported, keeps a failing run's files if asked, and removes the folder.
// Throws std::runtime_error when the kit itself cannot work (no temporary
// folder, no process).
run_record run_scenario(const scenario& s, int run,
                        const run_settings& settings);

}  // namespace quarn::kit
