// SPDX-License-Identifier: MIT
// What this kernel or container must allow for any run to be made: checked
// once, before the runs, so that a place that refuses it is told apart from
// a tool that failed.
#pragma once

#include <string>

namespace quarn::kit {

// Why no scenario can run here (no /proc, no pseudo-terminal), or empty.
std::string what_host_refuses();

}  // namespace quarn::kit
