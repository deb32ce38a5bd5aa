// SPDX-License-Identifier: MIT
// The events format: its kinds, its parser and its writer.
#include "events.h"

#include <string.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "wait_status.h"

namespace quarn::kit {

namespace {

using json = nlohmann::json;

// The kinds with their names in the events format, in enum order.
constexpr const char* kind_names[] = {"clone", "exec", "exec_failed",
                                      "thread_exit", "process_exit"};

// The integer field NAME of OBJECT, or an error naming it.
std::optional<long long> integer_field(const json& object, const char* name,
                                       std::string& error) {
  auto found = object.find(name);
  if (found == object.end()) {
    error = std::string("no \"") + name + "\"";
    return std::nullopt;
  }
  // An unsigned or negative whole number passes, but 3.0 is stored by the JSON library as a float
  // and is refused.
  if (!found->is_number_integer()) {
    error = std::string("\"") + name + "\" is not an integer";
    return std::nullopt;
  }
  return found->get<long long>();
}

// Fills E from OBJECT, the fields its kind requires (former_tid only where
// the file CAN give it); false with ERROR if one is missing or of the wrong
// type.
bool fill_event(const json& object, const capabilities& can, event& e,
                std::string& error) {
  auto pid = integer_field(object, "pid", error);
  if (!pid) return false;
  e.pid = static_cast<pid_t>(*pid);
  // A process_exit speaks for the whole process, so its tid is not asked for and stays 0.
  if (e.kind != event_kind::process_exit) {
    auto tid = integer_field(object, "tid", error);
    if (!tid) return false;
    e.tid = static_cast<pid_t>(*tid);
  }
  if (e.kind == event_kind::exec) {
    // A file that declared former_tid false may leave the field out, and it stays 0; if the field
    // is there anyway, it must still be an integer.
    if (can.former_tid || object.contains("former_tid")) {
      auto former = integer_field(object, "former_tid", error);
      if (!former) return false;
      e.former_tid = static_cast<pid_t>(*former);
    }
    auto path = object.find("path");
    if (path == object.end() || !path->is_string()) {
      error = "no string \"path\"";
      return false;
    }
    e.path = path->get<std::string>();
  } else if (e.kind == event_kind::exec_failed) {
    auto number = integer_field(object, "errno", error);
    if (!number) return false;
    e.error_number = static_cast<int>(*number);
  } else if (e.kind == event_kind::process_exit) {
    bool has_status = object.contains("status");
    bool has_signal = object.contains("signal");
    // Equal flags mean both fields or neither: {"status":0,"signal":9} is refused just as a line
    // with no ending is. Past this point one test of has_status is enough to pick the field and
    // the member to fill.
    if (has_status == has_signal) {
      error = "needs exactly one of \"status\" and \"signal\"";
      return false;
    }
    auto value = integer_field(object, has_status ? "status" : "signal", error);
    if (!value) return false;
    (has_status ? e.status : e.signal) = static_cast<int>(*value);
  }
  auto time = object.find("time");
  // Time is optional for every kind; a whole number such as 5 is accepted too and becomes 5.0.
  if (time != object.end()) {
    if (!time->is_number()) {
      error = "\"time\" is not a number";
      return false;
    }
    e.time = time->get<double>();
  }
  return true;
}

// The capabilities OBJECT declares (every one it leaves out is had); false
// with ERROR for a field that is not a capability or not a boolean.
bool read_capabilities(const json& object, capabilities& declared,
                       std::string& error) {
  for (const auto& [key, value] : object.items()) {
    // The "event" key is what marks the line as a declaration, so it is not looked up as a
    // capability.
    if (key == "event") continue;
    const capability_name* known = nullptr;
    for (const capability_name& c : capability_names)
      if (key == c.name) known = &c;
    if (known == nullptr) {
      // The list of names in this message is written out by hand; a capability added to
      // capability_names has to be added here as well.
      error = "unknown capability \"" + key + "\" (known: former_tid, "
              "exec_path, clone, thread_exit, exit_status, ordered)";
      return false;
    }
    if (!value.is_boolean()) {
      error = "\"" + key + "\" is not true or false";
      return false;
    }
    // Writes through the table's member pointer. A later bad field can leave DECLARED half filled,
    // so the caller keeps it only when this function returns true.
    declared.*(known->member) = value.get<bool>();
  }
  return true;
}

}  // namespace

const char* kind_name(event_kind kind) {
  return kind_names[static_cast<int>(kind)];
}

std::optional<event_kind> kind_named(const std::string& name) {
  // The table index is cast straight back to the enum, so a new kind must take the same position
  // in kind_names as in event_kind.
  for (size_t i = 0; i < std::size(kind_names); ++i)
    if (name == kind_names[i]) return static_cast<event_kind>(i);
  return std::nullopt;
}

std::string describe(const event& e) {
  std::string text =
      std::string(kind_name(e.kind)) + " pid " + std::to_string(e.pid);
  if (e.kind != event_kind::process_exit)
    text += " tid " + std::to_string(e.tid);
  if (e.kind == event_kind::exec)
    text += " former_tid " + std::to_string(e.former_tid) + " path " + e.path;
  // A signal takes precedence over a status, and an event that carries neither is described as if
  // its status were 0.
  if (e.kind == event_kind::process_exit)
    text += " (" +
            describe(e.signal ? ending{true, *e.signal}
                              : ending{false, e.status.value_or(0)}) +
            ")";
  return text + " at " + e.where;
}

// Goes through the text once, line by line. A bad line adds one error and is skipped, so a single
// run reports the trouble on every line while the good events are still collected.
event_list parse_events(const std::string& text, const std::string& name) {
  event_list list;
  if (text.empty()) {
    list.errors.push_back(name + ": empty, no events");
    return list;
  }
  std::istringstream lines(text);
  std::string line;
  bool first = true;  // no line with an object read yet
  // The count goes up in the loop header, so blank and rejected lines are counted too and
  // "FILE:LINE" matches the file.
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string where = name + ":" + std::to_string(number);
    // Blank lines, including a lone carriage return, leave FIRST alone, so a capabilities line may
    // follow them.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const bool was_first = first;
    // Cleared before parsing: a malformed line also uses up the first place, and a capabilities
    // line after it is an error.
    first = false;
    // The false makes bad JSON come back as a discarded value instead of an exception.
    json object = json::parse(line, nullptr, false);
    if (object.is_discarded()) {
      // The peek also gives EOF after a last line that ends in a newline, hence the second test:
      // {"event":"ex at the very end counts as truncated, the same text with a newline after it
      // does not.
      bool last = lines.peek() == EOF && text.back() != '\n';
      list.errors.push_back(
          where + ": not JSON" +
          (last ? " (truncated: the file ends inside it)" : "") + ": " +
          line.substr(0, 120));
      continue;
    }
    if (!object.is_object()) {
      list.errors.push_back(where +
                            ": not a JSON object: " + line.substr(0, 120));
      continue;
    }
    auto kind = object.find("event");
    if (kind == object.end() || !kind->is_string()) {
      list.errors.push_back(where + ": no string \"event\"");
      continue;
    }
    if (kind->get<std::string>() == "capabilities") {
      std::string error;
      capabilities declared;
      if (!was_first)
        list.errors.push_back(where +
                              ": capabilities: only the first line may "
                              "declare them");
      else if (!read_capabilities(object, declared, error))
        list.errors.push_back(where + ": capabilities: " + error);
      else
        list.declared = declared;
      continue;
    }
    auto known = kind_named(kind->get<std::string>());
    if (!known) {
      list.errors.push_back(where + ": unknown event \"" +
                            kind->get<std::string>() + "\"");
      continue;
    }
    event e;
    e.kind = *known;
    e.where = where;
    std::string error;
    // Without a declaration the defaults apply, all true, so an exec must then have its
    // former_tid.
    if (!fill_event(object, list.declared.value_or(capabilities{}), e, error)) {
      list.errors.push_back(where + ": " + kind_name(e.kind) + ": " + error);
      continue;
    }
    list.events.push_back(e);
  }
  return list;
}

event_list read_and_parse(
    const std::string& path,
    const std::function<event_list(const std::string& text,
                                   const std::string& name)>& parse) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    event_list list;
    list.errors.push_back(path + ": missing or unreadable: " + strerror(errno));
    return list;
  }
  std::stringstream text;
  // An empty file inserts nothing and sets only the stream's fail bit; str() still gives an empty
  // text, which PARSE receives.
  text << file.rdbuf();
  return parse(text.str(), path);
}

event_list read_events_file(const std::string& path) {
  return read_and_parse(path, parse_events);
}

std::string event_json(const event& e) {
  json object{{"event", kind_name(e.kind)}, {"pid", e.pid}};
  if (e.kind != event_kind::process_exit) object["tid"] = e.tid;
  if (e.kind == event_kind::exec) {
    // Written even when it is 0, because parse_events requires the field unless the file declares
    // otherwise.
    object["former_tid"] = e.former_tid;
    object["path"] = e.path;
  }
  if (e.kind == event_kind::exec_failed) object["errno"] = e.error_number;
  // For parse_events to read a process_exit back, exactly one of status and signal must be set in
  // E.
  if (e.status) object["status"] = *e.status;
  if (e.signal) object["signal"] = *e.signal;
  if (e.time) object["time"] = *e.time;
  // Called without an indent, dump gives a single line, as the format of one object a line needs.
  return object.dump();
}

}  // namespace quarn::kit
