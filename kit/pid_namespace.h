// SPDX-License-Identifier: MIT
// Whether a run can have a pid namespace of its own in which the last id
// given can be set (ns_last_pid), as reuse/3 needs.
#pragma once

#include <string>

namespace quarn::kit {

// Why a pid namespace of its own, with its own /proc and a settable
// ns_last_pid, cannot be made here (not root, a container that refuses
// it): the refused step and the kernel's reason; "" where it can. Tried
// once, by a child process of its own; later calls give the first answer.
const std::string& pid_namespace_refusal();

}  // namespace quarn::kit
