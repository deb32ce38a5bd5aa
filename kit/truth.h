// SPDX-License-Identifier: MIT
// The ground truth: what the subject's own lines and the probe's line must
// show of a run, whatever tool it ran under.
#pragma once

#include <optional>
#include <vector>

#include "events_check.h"
#include "failure.h"
#include "record.h"
#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// Where the kit saw the subject die by a signal it was not to die by (it
// reaped the subject itself, or the tool's EVENTS report the subject's
// process_exit): that end, which the tool's status does not tell (its own,
// under --tool-status own, or another). Nothing otherwise.
std::optional<failure> check_subject_end(const scenario& s,
                                         const run_record& r,
                                         const run_settings& settings,
                                         const std::vector<event>& events);

// FACTS (host ids) in the ids the tool reports: those of the subject's pid
// namespace (IDS) where the report gives them (INSIDE: a tool that runs in
// the namespace the kit made for the run); else host ids, by which the kit
// does not know the reuse child.
run_facts as_tool_sees(const run_facts& facts, const pid_map& ids, bool inside);

// Checks R, the record of a driven run of S, against what the subject and
// the probe must show, and fills FACTS for the events check.
std::vector<failure> check_ground_truth(const scenario& s, const run_record& r,
                                        const run_settings& settings,
                                        run_facts& facts);

}  // namespace quarn::kit
