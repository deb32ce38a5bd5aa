// SPDX-License-Identifier: MIT
// Observe mode: TOOL is a daemon that watches every process. It is started
// once before the runs and waited for until it is ready, the subjects run
// bare, then it is stopped and what it wrote is read and judged run by run,
// each run's subject told apart by its process id.
#pragma once

#include <string>
#include <vector>

#include "schedule.h"
#include "settings.h"
#include "verdict.h"

namespace quarn::kit {

// Runs every scenario of CHOSEN HOW under the observer TOOL of SETTINGS and
// judges its events. Where the observer cannot watch (it ends before it is
// ready, or is not ready in time) nothing is run: CANNOT_RUN says why and
// every scenario comes back without runs, for the reports to skip.
std::vector<scenario_result> observe_all(const std::vector<const scenario*>& chosen,
                                         const schedule& how,
                                         const run_settings& settings,
                                         std::string& cannot_run);

}  // namespace quarn::kit
