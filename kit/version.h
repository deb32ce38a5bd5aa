// SPDX-License-Identifier: MIT
// The kit's version, and that of the --json file's format, which its JSON
// Schema (kit/schemas/) names.
#pragma once

namespace quarn::kit {

// The project's version, as CMake's project() gives it ("0.1.0").
const char* kit_version();

// The --json file's schema_version: raised when a field changes or goes
// away, not when one is added.
inline constexpr int json_schema_version = 1;

}  // namespace quarn::kit
