// SPDX-License-Identifier: MIT
// The schedule of runs: every (scenario, run) pair over the jobs, with the
// busy loops of --load around them.
#pragma once

#include <vector>

#include "settings.h"
#include "verdict.h"

namespace quarn::kit {

// How the runs are spread.
struct schedule {
  int repeat = 1;     // runs of each scenario
  int jobs = 1;       // runs at once, one job thread each
  bool load = false;  // a busy loop on every CPU quarn-check may use
};

// Runs every scenario of CHOSEN HOW.repeat times under SETTINGS, the longest
// first, over HOW.jobs threads, and returns their records in table order.
// An interrupt, hang-up or termination of quarn-check ends every run's
// processes and starts no more runs: only the scenarios every run of which
// was judged before it are returned, and interrupted_by() gives the signal.
// A second one, or runs that do not end within seconds, end quarn-check at
// once. A failure of the kit itself in a run ends them and quarn-check with
// 99.
std::vector<scenario_result> run_all(const std::vector<const scenario*>& chosen,
                                     const schedule& how,
                                     const run_settings& settings);

// The signal that interrupted run_all, or 0.
int interrupted_by();

}  // namespace quarn::kit
