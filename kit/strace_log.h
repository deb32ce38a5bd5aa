// SPDX-License-Identifier: MIT
// The strace adapter: a log of `strace -f -o LOG` (with or without -t, -tt
// or -ttt) read into normalised events.
#pragma once

#include <string>

#include "events.h"

namespace quarn::kit {

// The events in TEXT, an strace -f log; NAME names it in messages. A log
// that holds no line strace writes, or lines without a process id (strace
// without -f), is an error.
event_list parse_strace_log(const std::string& text, const std::string& name);

// Reads and parses the log at PATH (missing or unreadable: an error).
event_list read_strace_log(const std::string& path);

// The signal number of an strace name ("SIGABRT", "SIGRT_2"), 0 if unknown.
int signal_number(const std::string& name);

}  // namespace quarn::kit
