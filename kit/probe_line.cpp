// SPDX-License-Identifier: MIT
// Parses the probe's one line of "name=value" fields.
#include "probe_line.h"

#include <map>
#include <sstream>

namespace quarn::kit {

namespace {

// Undoes the probe's percent-encoding.
std::string decode(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so i + 2 has to be a valid index. A percent sign
    // without two hex digits after it, as in "%2" or "%zz", is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() + 0 &&
        isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // In "a%20b" the escape at index 1 gives the byte 0x20, a space; i moves to 3 and the loop's
      // own step goes on to "b".
      plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// The comma-separated items of TEXT; none for "-".
std::vector<std::string> items(const std::string& text) {
  std::vector<std::string> list;
  if (text == "-") return list;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) list.push_back(item);
  return list;
}

// TEXT as a whole decimal number; false if it is not one.
bool number(const std::string& text, long long& value) {
  // Checked before std::stoll, which would take a sign or leading blanks and read "7x" as 7. The
  // "?" the probe writes for a list it could not read is refused here too.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoll(text);
  return true;
}

// A list of numbers; false if an item is not a number.
template <typename T>
bool numbers(const std::string& text, std::vector<T>& values) {
  for (const std::string& item : items(text)) {
    long long value;
    if (!number(item, value)) return false;
    values.push_back(static_cast<T>(value));
  }
  return true;
}

}  // namespace

std::optional<probe_state> parse_probe_line(const std::string& line,
                                            std::string& error) {
  size_t mark = line.find(probe_mark);
  if (mark == std::string::npos) {
    error = "no \"quarn-probe: \" in the line";
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  std::istringstream words(line.substr(mark + std::string(probe_mark).size()));
  std::string word;
  // Splitting at white space is enough because the probe encodes spaces inside values; the closing
  // newline is dropped with it.
  while (words >> word) {
    size_t equals = word.find('=');
    if (equals == std::string::npos) {
      error = "field without '=': " + word;
      return std::nullopt;
    }
    // Only the first "=" separates, so a value may hold more of them. A repeated name keeps its
    // last value, and an unknown name is stored but not read.
    fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  // Must come before the lookups below: fields[name] would quietly create an empty value for a
  // missing field.
  for (const char* name : {"token", "pid", "tid", "tasks", "comm", "exe",
                           "ppid", "blocked", "pending", "alarm", "fds"})
    if (!fields.count(name)) {
      error = std::string("no field ") + name + " (the line may be cut short)";
      return std::nullopt;
    }
  probe_state state;
  long long value;
  auto whole = [&](const char* name, pid_t& target) {
    if (!number(fields[name], value)) {
      error = std::string(name) + " is not a number: " + fields[name];
      return false;
    }
    target = static_cast<pid_t>(value);
    return true;
  };
  if (!whole("pid", state.pid) || !whole("tid", state.tid) ||
      !whole("ppid", state.ppid))
    return std::nullopt;
  if (!numbers(fields["tasks"], state.tasks) ||
      !numbers(fields["blocked"], state.blocked) ||
      !numbers(fields["pending"], state.pending)) {
    error = "a list of numbers holds something else: tasks=" + fields["tasks"] +
            " blocked=" + fields["blocked"] + " pending=" + fields["pending"];
    return std::nullopt;
  }
  state.token = decode(fields["token"]);
  state.comm = decode(fields["comm"]);
  state.exe = decode(fields["exe"]);
  try {
    size_t used = 0;
    state.alarm = std::stod(fields["alarm"], &used);
    // std::stod stops at the first character it cannot use: "1.5x" gives 1.5 with used at 3 of 4.
    // The throw sends that case to the same handler as std::stod's own failures.
    if (used != fields["alarm"].size()) throw std::invalid_argument("alarm");
  } catch (const std::exception&) {
    error = "alarm is not a number of seconds: " + fields["alarm"];
    return std::nullopt;
  }
  for (const std::string& item : items(fields["fds"])) {
    // The first colon ends the number, since targets hold colons too: "2:pipe:[9]" is descriptor 2
    // with target "pipe:[9]".
    size_t colon = item.find(':');
    if (colon == std::string::npos || !number(item.substr(0, colon), value)) {
      error = "a descriptor is not NUMBER:TARGET: " + item;
      return std::nullopt;
    }
    // Decoded only after the list is split, so that an encoded comma (%2C) in a path does not cut
    // the item in two.
    state.descriptors.emplace_back(static_cast<int>(value),
                                   decode(item.substr(colon + 1)));
  }
  return state;
}

}  // namespace quarn::kit
