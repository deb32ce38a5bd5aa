// SPDX-License-Identifier: MIT
// One check that did not hold: the kit's unit of a verdict.
#pragma once

#include <string>
#include <vector>

namespace quarn::kit {

// What was checked, what was expected, what was seen.
struct failure {
  std::string what;
  std::string expected;
  std::string seen;
};

}  // namespace quarn::kit
