// SPDX-License-Identifier: MIT
// The reaper: quarn-check is the subreaper of what its runs start, knows the
// tool of every run in progress, and ends what a run left behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "spawn.h"

namespace quarn::kit {

// Makes quarn-check the reaper of what its runs leave behind: processes
// whose parents end are handed to it, so that a run can end them.
// EXCLUDED are children of its own that no run started (its load loops).
void adopt_orphans(const std::vector<pid_t>& excluded);

// The environment entry that marks every process of the run TOKEN, inherited
// by what the tool starts: a process left behind in a session of its own is
// its run's by the mark its environment was started with.
std::string run_mark(const std::string& token);

// Starts the tool of run TOKEN with SPAWN and registers it as a run in
// progress, before any other run can look for what was left behind.
subject start_tool(const std::function<subject()>& spawn_it, const std::string& token);

// Kills TOOL, its descendants and its process group (TOOL is not reaped).
void end_tool(pid_t tool);

// After TOOL has ended (not yet reaped): kills what is left in its process
// group, and returns their names if COUNTED (a run that ended normally);
// the tool's own process id holds its group's id until it is reaped.
std::vector<std::string> end_group(pid_t tool, bool counted);

// After TOOL has been reaped: the run is no longer in progress; kills and
// reaps what it left behind, handed to quarn-check as their reaper, and
// returns the names of those still running. The wait status of each that
// had ended by itself (its own end, not the kill) goes into OWN_ENDS.
std::vector<std::string> end_orphans(pid_t tool,
                                     std::map<pid_t, int>* own_ends = nullptr);

// Kills every run's tool, its group and its descendants, and every tool
// started after, for quarn-check itself being interrupted.
void end_every_run();

}  // namespace quarn::kit
