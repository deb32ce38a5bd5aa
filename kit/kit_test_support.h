// SPDX-License-Identifier: MIT
// What the kit's tests share: a command's output, a file's text.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "events.h"

namespace quarn::kit::testing {

// The standard output of shell command COMMAND; its exit status (or 128 +
// the signal) into STATUS if given.
inline std::string command_output(const std::string& command,
                                  int* status = nullptr) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  int ended = pclose(pipe);
  if (status != nullptr)
    *status = WIFEXITED(ended) ? WEXITSTATUS(ended) : 128 + WTERMSIG(ended);
  return text;
}

// The events of LIST as one text, a line for each (kind, pid, tid and the
// fields of its kind) after a line for each error, for comparing sequences.
inline std::string event_sequence(const event_list& list) {
  std::string text;
  for (const std::string& error : list.errors) text += "error " + error + "\n";
  for (const event& e : list.events) {
    text += std::string(kind_name(e.kind)) + " " + std::to_string(e.pid) + " " +
            std::to_string(e.tid);
    if (e.kind == event_kind::exec)
      text += " former " + std::to_string(e.former_tid) + " " + e.path;
    if (e.kind == event_kind::exec_failed)
      text += " errno " + std::to_string(e.error_number);
    if (e.status) text += " status " + std::to_string(*e.status);
    if (e.signal) text += " signal " + std::to_string(*e.signal);
    text += "\n";
  }
  return text;
}

// A fixture log of a tool that attached to process PID, whose threads were
// THREADS, and the event sequence its reader must make of it.
struct attached_log {
  const char* log;
  pid_t pid;
  std::vector<pid_t> threads;
  const char* sequence;
};

}  // namespace quarn::kit::testing
