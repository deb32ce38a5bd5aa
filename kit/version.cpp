// SPDX-License-Identifier: MIT
// The kit's version, from the build.
#include "version.h"

namespace quarn::kit {

const char* kit_version() { return QUARN_VERSION; }

}  // namespace quarn::kit
