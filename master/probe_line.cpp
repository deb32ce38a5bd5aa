// SPDX-License-Identifier: MIT
// Parses the probe's one line of "name=value" fields.
#include "probe_line.h"

#include <map>
#include <sstream>
#include <stdexcept>

namespace quarn {

namespace {

// The value of one hexadecimal digit, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes the probe's percent-encoding.
std::string decode(const std::string& text) {
  std::string plain;
  // A '%' with two hex digits after it becomes one byte: in "%41" the digits 4 and 1 give 4 * 16 +
  // 1 = 65, 'A'. A '%' without two such digits, as in "50%" or "%4", stays as it is, so decoding
  // cannot fail.
  for (size_t i = 0; i < text.size(); ++i) {
    const int high =
        i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low >= 0) {
      plain += static_cast<char>(high * 16 + low);
      // Together with the loop's own step this passes the whole escape, so a decoded byte is not
      // looked at again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// The comma-separated items of TEXT, empty ones included; none for the
// empty list.
std::vector<std::string> items(const std::string& text) {
  std::vector<std::string> list;
  // The empty list has a mark of its own because splitting yields at least one item for any other
  // text: "a,,b" gives "a", "" and "b".
  if (text == QUARN_PROBE_EMPTY) return list;
  for (size_t at = 0;;) {
    const size_t comma = text.find(',', at);
    list.push_back(text.substr(
        at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return list;
    at = comma + 1;
  }
}

// TEXT as a whole decimal number; false if it is not one.
bool number(const std::string& text, long long& value) {
  // Digits alone pass, so a sign, a blank or an empty text is refused. Eighteen digits fit in a
  // long long, which keeps stoll from throwing out_of_range; VALUE is left untouched on failure.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoll(text);
  return true;
}

// A list of numbers; false if an item is not a number.
template <typename T>
bool numbers(const std::string& text, std::vector<T>& values) {
  for (const std::string& item : items(text)) {
    long long value;
    // Items before the bad one stay in VALUES, so a caller must drop the list on false, as
    // parse_probe_line does by returning nothing. An empty item, as in "1,,2", counts as bad.
    if (!number(item, value)) return false;
    values.push_back(static_cast<T>(value));
  }
  return true;
}

// A list of decoded strings.
std::vector<std::string> strings(const std::string& text) {
  std::vector<std::string> values;
  // Splitting comes before decoding, so a comma inside an item, written as "%2C", does not divide
  // it.
  for (const std::string& item : items(text)) values.push_back(decode(item));
  return values;
}

// The line's fields by name, from its mark on; nothing, with ERROR, if
// there is no mark, a word is not a field or a field is missing.
std::optional<std::map<std::string, std::string>> fields_of(
    const std::string& line, std::string& error) {
  const size_t mark = line.find(probe_mark);
  if (mark == std::string::npos) {
    error = std::string("no \"") + probe_mark + "\" in the line";
    return std::nullopt;
  }
  std::map<std::string, std::string> fields;
  std::istringstream words(line.substr(mark + std::string(probe_mark).size()));
  std::string word;
  // Fields are divided at white space, so a value can hold a blank only in encoded form. The
  // values are stored still encoded, and the caller decodes each after any splitting.
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
      error = "field without '=': " + word;
      return std::nullopt;
    }
    // The name ends at the first '=', so a value may contain more of them. If a name comes twice,
    // the last value counts; a name outside the list of known fields is kept but not asked for.
    fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  for (const char* name : quarn_probe_field_names)
    if (fields.count(name) == 0) {
      error = std::string("no field ") + name + " (the line may be cut short)";
      return std::nullopt;
    }
  return fields;
}

}  // namespace

std::optional<probe_state> parse_probe_line(const std::string& line,
                                            std::string& error) {
  std::optional<std::map<std::string, std::string>> found =
      fields_of(line, error);
  if (!found) return std::nullopt;
  std::map<std::string, std::string>& fields = *found;
  // The [] here finds an existing entry and does not insert an empty one, since fields_of has
  // checked that each known name is present.
  auto field = [&fields](quarn_probe_field which) -> std::string& {
    return fields[quarn_probe_field_names[which]];
  };
  probe_state state;
  long long value;
  auto whole = [&](quarn_probe_field which, pid_t& target) {
    if (!number(field(which), value)) {
      error = std::string(quarn_probe_field_names[which]) +
              " is not a number: " + field(which);
      return false;
    }
    target = static_cast<pid_t>(value);
    return true;
  };
  // The checks stop at the first failure, so ERROR names the first of the three fields that is not
  // a number.
  if (!whole(QUARN_PROBE_PID, state.pid) ||
      !whole(QUARN_PROBE_TID, state.tid) ||
      !whole(QUARN_PROBE_PPID, state.ppid))
    return std::nullopt;
  if (!numbers(field(QUARN_PROBE_TASKS), state.tasks) ||
      !numbers(field(QUARN_PROBE_BLOCKED), state.blocked) ||
      !numbers(field(QUARN_PROBE_PENDING), state.pending)) {
    error = "a list of numbers holds something else: tasks=" +
            field(QUARN_PROBE_TASKS) +
            " blocked=" + field(QUARN_PROBE_BLOCKED) +
            " pending=" + field(QUARN_PROBE_PENDING);
    return std::nullopt;
  }
  if (!numbers(field(QUARN_PROBE_IGNORED), state.ignored)) {
    error = "a list of numbers holds something else: ignored=" +
            field(QUARN_PROBE_IGNORED);
    return std::nullopt;
  }
  state.token = decode(field(QUARN_PROBE_TOKEN));
  state.comm = decode(field(QUARN_PROBE_COMM));
  state.exe = decode(field(QUARN_PROBE_EXE));
  state.execfn = decode(field(QUARN_PROBE_EXECFN));
  state.argv = strings(field(QUARN_PROBE_ARGV));
  state.env = strings(field(QUARN_PROBE_ENV));
  const std::string& alarm = field(QUARN_PROBE_ALARM);
  try {
    size_t used = 0;
    state.alarm = std::stod(alarm, &used);
    // stod stops at the first character it cannot use: "1.5s" gives 1.5 with 3 of 4 characters
    // used. The throw sends such a tail to the same handler as a text with no number at all or one
    // out of range.
    if (used != alarm.size()) throw std::invalid_argument("alarm");
  } catch (const std::exception&) {
    error = "alarm is not a number of seconds: " + alarm;
    return std::nullopt;
  }
  for (const std::string& item : items(field(QUARN_PROBE_FDS))) {
    // Only the first colon divides number from target, so "3:socket:[77]" gives 3 and
    // "socket:[77]". The target is decoded after the split, so an encoded colon or comma in it
    // does no harm here.
    const size_t colon = item.find(':');
    if (colon == std::string::npos || !number(item.substr(0, colon), value)) {
      error = "a descriptor is not NUMBER:TARGET: " + item;
      return std::nullopt;
    }
    state.descriptors.emplace_back(static_cast<int>(value),
                                   decode(item.substr(colon + 1)));
  }
  return state;
}

}  // namespace quarn
