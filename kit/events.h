// SPDX-License-Identifier: MIT
// What a tool reported about a run, as normalised events: read from a file
// of JSON objects (one a line) or made from a tool's own log by an adapter,
// and checked against what the kit saw for itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn::kit {

// One normalised event. KIND is "clone", "exec", "exec_failed",
// "thread_exit" or "process_exit"; the fields that kind does not use stay 0.
struct event {
  std::string kind;
  pid_t pid = 0;
  pid_t tid = 0;
  pid_t former_tid = 0;        // exec: the thread that called execve
  std::string path;            // exec: the new image
  int error_number = 0;        // exec_failed: errno
  std::optional<int> status;   // process_exit: the exit status, or
  std::optional<int> signal;   // process_exit: the signal that ended it
  std::optional<double> time;  // seconds, where the tool gives it
  std::string where;           // "FILE:LINE" it came from
};

// Events read from a file, and what made lines unusable. Any error fails
// the run; it names the file and the line.
struct event_list {
  std::vector<event> events;
  std::vector<std::string> errors;
};

// Parses TEXT, the events format, one JSON object a line; NAME is the file's
// name for the messages. Unknown fields are ignored, unknown events are
// errors, and so is an empty text.
event_list parse_events(const std::string& text, const std::string& name);

// Reads and parses the events file PATH (missing or unreadable: an error).
event_list read_events_file(const std::string& path);

// Reads file PATH and parses its text with PARSE, which is given the text
// and PATH for its messages; a missing or unreadable file is an error.
event_list read_and_parse(const std::string& path,
                          event_list (*parse)(const std::string& text,
                                              const std::string& name));

// The event as one JSON object, the form parse_events reads.
std::string event_json(const event& e);

// How a process ended: exit status or signal number.
struct ending {
  bool by_signal = false;
  int number = 0;
  bool operator==(const ending&) const = default;
};

// "exit 42" or "signal 6 (SIGABRT)".
std::string describe(const ending& end);

// The ending in a wait status.
ending ending_of(int wait_status);

// One image of the subject as its own lines show it.
struct generation_facts {
  std::vector<pid_t> workers;  // the "created" lines' threads, in order
  pid_t exec_tid = 0;          // the thread of the "exec PATH" line
  std::string exec_path;       // the PATH it named
  bool exec_fails = false;     // the exec is expected to fail (no new image)
};

// What the events must agree with: the kit's own observations of one run.
struct run_facts {
  pid_t pid = 0;           // the subject's process id
  std::string start_path;  // the executable the tool started
  std::vector<generation_facts> generations;
  ending end;  // how the process ended
};

// One check that did not hold: what, what was expected, what was seen.
struct failure {
  std::string what;
  std::string expected;
  std::string seen;
};

// Checks EVENTS against FACTS: a clone for every worker; exactly one exec
// per image on the subject's pid with the thread that exec'd as former_tid
// (the start first); a thread_exit, once, for every other worker; no
// process_exit before the last exec and exactly one at the end, with the
// ending seen; times in order. See quarn-check(1) for the failed exec.
std::vector<failure> check_events(const std::vector<event>& events,
                                  const run_facts& facts);

}  // namespace quarn::kit
