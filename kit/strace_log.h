// SPDX-License-Identifier: MIT
// The strace adapter: a log of `strace -f -o LOG` (with or without -t, -tt
// or -ttt) read into normalised events.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "events.h"

namespace quarn::kit {

// The events in TEXT, an strace -f log; NAME names it in messages. A log
// that holds no line strace writes, or lines without a process id (strace
// without -f), is an error.
event_list parse_strace_log(const std::string& text, const std::string& name);

// Reads and parses the log at PATH (missing or unreadable: an error).
event_list read_strace_log(const std::string& path);

// The same for the log of strace -p: it starts at the attach, with no clone
// for the threads strace attached to, THREADS of process PID, which are
// taken as that process's.
event_list read_attached_strace_log(const std::string& path, pid_t pid,
                                    const std::vector<pid_t>& threads);

// The signal number of an strace name ("SIGABRT", "SIGRT_2"), 0 if unknown.
int signal_number(const std::string& name);

}  // namespace quarn::kit
