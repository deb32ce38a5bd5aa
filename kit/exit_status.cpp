// SPDX-License-Identifier: MIT
// Ending quarn-check with a status and its reason.
#include "exit_status.h"

#include <cstdio>
#include <cstdlib>

namespace quarn::kit {

void stop(exit_status status, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "quarn-check: %s\n", why.c_str());
  std::exit(static_cast<int>(status));
}

}  // namespace quarn::kit
