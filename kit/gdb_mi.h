// SPDX-License-Identifier: MIT
// The gdb/MI adapter: the records of `gdb -i mi`, logged to a file with
// `-iex 'set logging file LOG' -iex 'set logging redirect on'
// -iex 'set logging enabled on'`, read into normalised events.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "events.h"

namespace quarn::kit {

// The events in TEXT, a gdb/MI log; NAME names it in messages. A log with
// no MI record, or a line that is not one, is an error.
event_list parse_gdb_mi_log(const std::string& text, const std::string& name);

// Reads and parses the log at PATH (missing or unreadable: an error).
event_list read_gdb_mi_log(const std::string& path);

// The same for the log of gdb -p: it starts at the attach, with no start
// exec and no clone for THREADS, the threads of process PID gdb found.
event_list read_attached_gdb_mi_log(const std::string& path, pid_t pid,
                                    const std::vector<pid_t>& threads);

}  // namespace quarn::kit
