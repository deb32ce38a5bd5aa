// SPDX-License-Identifier: MIT
// The adapter table.
#include "adapters.h"

#include "gdb_mi.h"
#include "perf_log.h"
#include "strace_log.h"

namespace quarn::kit {

const std::vector<adapter>& all_adapters() {
  static const std::vector<adapter> table{
      {"none", "", nullptr, nullptr, {}, nullptr},
      {"events", "{events}", read_events_file, nullptr, {}, nullptr},
      {"strace", "{log}", read_strace_log, nullptr, {}, read_attached_strace_log},
      {"perf", "{log}", read_perf_log, nullptr, {}, read_attached_perf_log},
      // gdb has renamed the threads by the time it reports an exec, so it
      // cannot say which thread called execve.
      {"gdb-mi", "{log}", read_gdb_mi_log, nullptr,
       [] {
         capabilities can;
         can.former_tid = false;
         return can;
       }(),
       read_attached_gdb_mi_log},
      // bpftrace -c takes the command as one word and at most 255 arguments,
      // so it cannot start the subject: a wrapper that starts it does.
      {"bpftrace", "", nullptr,
       "bpftrace -c cannot start the subject (one word, at most 255 "
       "arguments); use the wrapper that starts it and writes the events "
       "format: --adapter events kit/converters/bpftrace-events {events} "
       "(installed as /usr/share/quarn-check/converters/bpftrace-events)",
       {},
       nullptr},
  };
  return table;
}

const adapter* adapter_named(const std::string& name) {
  for (const adapter& a : all_adapters())
    if (name == a.name) return &a;
  return nullptr;
}

std::string expand_placeholders(const std::string& text, const std::string& log,
                                const std::string& events) {
  return expand_placeholders(text, {{"{log}", log}, {"{events}", events}});
}

std::string expand_placeholders(
    const std::string& text,
    const std::vector<std::pair<std::string, std::string>>& values) {
  std::string result;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values)
      if (text.compare(i, placeholder.size(), placeholder) == 0) {
        result += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    if (!replaced) result += text[i++];
  }
  return result;
}

}  // namespace quarn::kit
