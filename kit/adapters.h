// SPDX-License-Identifier: MIT
// The adapters: how the kit reads what a tool reported, one row each.
#pragma once

#include <string>
#include <vector>

#include "events.h"

namespace quarn::kit {

struct adapter {
  const char* name;  // --adapter NAME
  // What TOOL-ARGS must hold for it: the path where the tool writes what
  // this adapter reads ("{log}", "{events}"), or "" for none.
  const char* placeholder;
  // Reads what the tool wrote there; null for an adapter that reads nothing.
  event_list (*read)(const std::string& path);
  // Why the adapter cannot be used, for a row that only says so; else null.
  const char* refusal;
  // What its reports can show; an events file may declare its own.
  capabilities reports = {};
  // Reads a report of a tool that attached to the subject PID, whose threads
  // were THREADS then; null where READ reads those as any other.
  event_list (*read_after_attach)(const std::string& path, pid_t pid,
                                  const std::vector<pid_t>& threads) = nullptr;
};

// Every adapter, in the order --help lists them; "none" first.
const std::vector<adapter>& all_adapters();

// The adapter named NAME, or null.
const adapter* adapter_named(const std::string& name);

// TEXT with every "{log}" and "{events}" replaced by LOG and EVENTS.
std::string expand_placeholders(const std::string& text, const std::string& log,
                                const std::string& events);

// TEXT with every placeholder of VALUES ("{pid}", its value) replaced.
std::string expand_placeholders(
    const std::string& text,
    const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace quarn::kit
