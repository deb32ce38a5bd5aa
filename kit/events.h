// SPDX-License-Identifier: MIT
// The events model: what a tool reported about a run, as normalised events,
// read from a file of JSON objects (one a line, the events format) or made
// from a tool's own log by an adapter.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::kit {

// The kinds of event, by their names in the events format.
enum class event_kind { clone, exec, exec_failed, thread_exit, process_exit };

// The name of KIND in the events format ("thread_exit").
const char* kind_name(event_kind kind);

// The kind named NAME, or nothing for a name the format does not have.
std::optional<event_kind> kind_named(const std::string& name);

// One normalised event; the fields its kind does not use stay 0.
struct event {
  event_kind kind = event_kind::clone;
  pid_t pid = 0;
  pid_t tid = 0;               // every kind but process_exit
  pid_t former_tid = 0;        // exec: the thread that called execve
  std::string path;            // exec: the new image
  int error_number = 0;        // exec_failed: errno
  std::optional<int> status;   // process_exit: the exit status, or
  std::optional<int> signal;   // process_exit: the signal that ended it
  std::optional<double> time;  // seconds, where the tool gives it
  std::string where;           // "FILE:LINE" it came from
};

// What a report can show. A check that needs what it cannot show is not
// made (never passed, never failed); one it claims is checked as any other.
struct capabilities {
  bool former_tid = true;   // an exec names the thread that called execve
  bool exec_path = true;    // an exec names the path execve was given
  bool clone = true;        // a clone event for every new thread
  bool thread_exit = true;  // a thread_exit for every thread that ends
  bool exit_status = true;  // the process_exit gives the process's end
  bool ordered = true;      // events come in the order they happened
};

// The capabilities' names in the events format, each with its member.
struct capability_name {
  const char* name;
  bool capabilities::*member;
};
inline constexpr capability_name capability_names[] = {
    {"former_tid", &capabilities::former_tid},
    {"exec_path", &capabilities::exec_path},
    {"clone", &capabilities::clone},
    {"thread_exit", &capabilities::thread_exit},
    {"exit_status", &capabilities::exit_status},
    {"ordered", &capabilities::ordered},
};

// Events read from a file, and what made lines unusable. Any error fails
// the run; it names the file and the line.
struct event_list {
  std::vector<event> events;
  std::vector<std::string> errors;
  // What the file's first line declared it can show, if it declared it.
  std::optional<capabilities> declared;
};

// Parses TEXT, the events format, one JSON object a line; NAME is the file's
// name for the messages. Unknown fields are ignored, unknown events are
// errors, and so is an empty text. An optional first line
// {"event":"capabilities",...} declares what the file can show; such a line
// anywhere else, or with a field it does not know, is an error.
event_list parse_events(const std::string& text, const std::string& name);

// Reads file PATH and parses its text with PARSE, which is given the text
// and PATH for its messages; a missing or unreadable file is an error.
event_list read_and_parse(
    const std::string& path,
    const std::function<event_list(const std::string& text,
                                   const std::string& name)>& parse);

// Reads and parses the events file PATH.
event_list read_events_file(const std::string& path);

// The event as one JSON object, the form parse_events reads.
std::string event_json(const event& e);

// "exec pid P tid T former_tid F path X at FILE:LINE", for messages.
std::string describe(const event& e);

}  // namespace quarn::kit
