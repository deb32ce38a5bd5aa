// SPDX-License-Identifier: MIT
// The expect file of --expect: the scenarios a tool is known to fail, each
// with its reason, so that a CI run turns red only on a new failure.
#pragma once

#include <string>
#include <vector>

namespace quarn::kit {

// One line of the expect file: the scenarios GLOB matches are known to fail.
struct expectation {
  std::string glob;
  std::string reason;
  std::string where;    // "FILE line N", for messages
  bool strict = false;  // --strict: a pass of such a scenario fails the check
};

// The lines of the expect file PATH, in order, each marked STRICT. Ends
// quarn-check with the usage status, naming the line and what is wrong,
// for a file it cannot read, a line without a reason, a reason with a
// control character or a glob that matches no scenario.
std::vector<expectation> read_expect_file(const std::string& path, bool strict);

// The first of EXPECTED whose glob matches scenario ID, or null.
const expectation* expectation_for(const std::vector<expectation>& expected,
                                   const std::string& id);

}  // namespace quarn::kit
