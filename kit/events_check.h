// SPDX-License-Identifier: MIT
// The checks of a tool's events against what the kit saw for itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "events.h"
#include "failure.h"
#include "wait_status.h"

namespace quarn::kit {

// One image of the subject as its own lines show it.
struct generation_facts {
  std::vector<pid_t> workers;  // the "created" lines' threads, in order
  pid_t exec_tid = 0;          // the thread of the "exec PATH" line
  std::string exec_path;       // the PATH it named
  bool exec_fails = false;     // the exec is expected to fail (no new image)
  bool exits = false;  // a worker (exec_tid) ends the process: no exec
  // Two threads race to exec, either may win: exec_tid is 0 until the
  // events name the winner.
  std::vector<pid_t> racers = {};
  bool siblings_end_first = false;  // every sibling's end before the exec
};

// The child the last image makes (reuse/3): it gets the id of the worker
// whose exec made that image, and execs the probe.
struct child_facts {
  // Its id as the tool sees it: the dead worker's, in the subject's pid
  // namespace; 0 where the tool sees host ids, which the kit cannot know
  // (the child's exec of PATH names it).
  pid_t id = 0;
  std::string path;  // the path its exec was given
  ending end;        // how it ended
};

// What the events must agree with: the kit's own observations of one run.
struct run_facts {
  pid_t pid = 0;           // the subject's process id
  std::string start_path;  // the executable the tool started
  std::vector<generation_facts> generations;
  ending end;  // how the process ended
  // The tool attached to the subject after its start: the exec that started
  // it, and the first image's clones, came before the tool could see them.
  bool attached = false;
  std::optional<child_facts> child;  // reuse/3's child, none elsewhere
};

// A check of the events that was not made, and why.
struct not_checked {
  std::string check;
  std::string why;
};

// What checking a report gave: what differed, and which checks were made.
struct report_checks {
  std::vector<failure> failures;
  std::vector<std::string> made;      // the checks' names, in order
  std::vector<not_checked> not_made;  // the rest, each with its reason
};

// The subject's thread ids over every image of FACTS.
std::set<pid_t> subject_tids(const run_facts& facts);

// True if E is an event of the subject whose threads are TIDS: on its pid,
// or, but for a process's end, naming one of its threads (as the process,
// a tool's mistake the checks name).
bool of_subject(const event& e, const std::set<pid_t>& tids);

// The reuse child's id in EVENTS: FACTS' own where the tool sees the
// subject's namespace ids; else the process that exec'd the child's path
// first after the subject's last exec, which is no thread of the subject.
// 0 where there is no child, or no such exec.
pid_t child_in(const std::vector<event>& events, const run_facts& facts);

// Checks EVENTS against FACTS: a clone for every worker; exactly one exec
// per image on the subject's pid with the thread that exec'd as former_tid
// (the start first); a thread_exit, once, for every other worker; no
// process_exit before the last exec and exactly one at the end, with the
// ending seen; times in order. See quarn-check(1) for the failed exec.
std::vector<failure> check_events(const std::vector<event>& events,
                                  const run_facts& facts);

// The same checks, each made only where the report CAN show what it needs
// (see quarn-check(1) for the checks' names): a check it cannot make is
// not checked, never passed and never failed. A report that is not ordered
// is sorted by its events' times first, and each of them needs one.
report_checks check_report(const std::vector<event>& events,
                           const run_facts& facts, const capabilities& can);

}  // namespace quarn::kit
