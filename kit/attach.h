// SPDX-License-Identifier: MIT
// Attach mode: the subject starts bare under the kit, and once it is ready
// the tool is started with its pid to attach to it; the kit signals the
// subject only once the tool is ready, and ends the tool after the subject.
#pragma once

#include <memory>
#include <string>

#include "deadline.h"
#include "driver.h"
#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// The hooks that drive run R of S in attach mode under SETTINGS, with the
// run's files in FOLDER ({log}, {events}, {ready}, the tool's output) and
// the run's deadline UNTIL.
std::unique_ptr<run_hooks> attach_hooks(const scenario& s,
                                        const run_settings& settings,
                                        const std::string& folder,
                                        deadline until);

// Why the kernel refused a ptrace attach in scenario S, from what the tool
// printed, or empty where it did not say so (EPERM: a zombie leader,
// ptrace_scope, no capability).
std::string attach_refusal(const std::string& tool_output, const scenario& s);

}  // namespace quarn::kit
