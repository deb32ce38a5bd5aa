// SPDX-License-Identifier: MIT
// quarn-check's exit statuses, as quarn-check(1) lists them.
#pragma once

#include <string>

namespace quarn::kit {

enum class exit_status : int {
  passed = 0,       // every scenario passed
  failed = 1,       // some scenario failed
  usage = 2,        // the command line is wrong
  cannot_run = 77,  // the tool cannot run the subject here
  kit_broken = 99,  // the kit itself could not work
};

// Ends quarn-check with STATUS after saying WHY on standard error.
[[noreturn]] void stop(exit_status status, const std::string& why);

}  // namespace quarn::kit
