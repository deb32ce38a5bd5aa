// SPDX-License-Identifier: MIT
// The ground truth: what the subject's own lines and the probe's line must
// show of a run, whatever tool it ran under.
#pragma once

#include <vector>

#include "events_check.h"
#include "failure.h"
#include "record.h"
#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// Checks R, the record of a driven run of S, against what the subject and
// the probe must show, and fills FACTS for the events check.
std::vector<failure> check_ground_truth(const scenario& s, const run_record& r,
                                        const run_settings& settings,
                                        run_facts& facts);

}  // namespace quarn::kit
