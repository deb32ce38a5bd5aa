// SPDX-License-Identifier: MIT
// The perf adapter: a log of `perf trace -o LOG -e clone,clone3,execve,
// exit_group,signal:signal_deliver,sched:sched_process_exec,
// sched:sched_process_exit --` read into normalised events.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "events.h"

namespace quarn::kit {

// The events in TEXT, a perf trace log; NAME names it in messages. perf
// writes each processor's events in turn, so they are put in time order.
event_list parse_perf_log(const std::string& text, const std::string& name);

// Reads and parses the log at PATH (missing or unreadable: an error).
event_list read_perf_log(const std::string& path);

// The same for perf trace -p attached to the process PID, whose threads
// were THREADS: those are PID's, and a line without "comm/TID" (one thread
// traced) is PID's.
event_list read_attached_perf_log(const std::string& path, pid_t pid,
                                  const std::vector<pid_t>& threads);

}  // namespace quarn::kit
