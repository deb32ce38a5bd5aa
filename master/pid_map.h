// SPDX-License-Identifier: MIT
// A subject's ids as its trace lines give them and as the master's /proc
// gives them. A subject in a pid namespace of its own (under unshare -p,
// bubblewrap, firejail, a container) writes the ids of that namespace, 1.1
// for its first process, which on the master's side name other processes
// or none; NSpid in /proc/PID/status lists a task's id in each namespace it
// is a member of, the master's (the host's) first and its own last. A master
// signals and judges the subject by its host ids, and names both in messages.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trace_lines.h"

namespace quarn {

class pid_map {
 public:
  // A subject whose lines give its host ids: every id maps to itself.
  pid_map() = default;

  // A subject whose NSpid list is IDS (host id first); its threads are
  // added one by one.
  explicit pid_map(const std::vector<pid_t>& ids);

  // The subject whose lines give LINE_PID as its process id: ROOT or one of
  // its descendants, whose own pid namespace gives it that id (the deepest
  // such, where namespaces nest), with its threads read. Nothing if there
  // is none (it has gone).
  static std::optional<pid_map> find(pid_t line_pid, pid_t root);

  // Adds the task whose NSpid list is IDS: a thread of the subject, or
  // another process, which has no id in the subject's namespace unless it
  // is a member.
  void add(const std::vector<pid_t>& ids);

  // Reads the subject's live threads again: each image has new workers.
  void read_threads();

  // Reads process HOST_PID (the subject's parent, say) into the map.
  void read_process(pid_t host_pid);

  // True if the subject's lines give other ids than the host's: it runs in
  // a pid namespace that is not the master's, where the master has no id.
  bool separate() const { return depth_ > 1; }

  pid_t host_pid() const { return host_pid_; }

  // The host id of the task whose id in the subject's namespace is
  // LINE_ID; 0 if no task of the map has it.
  pid_t host(pid_t line_id) const;

  // The id in the subject's namespace of the task with host id HOST_ID; 0
  // if it has none there or is not in the map.
  pid_t line_id(pid_t host_id) const;

  // LINE (its ids as the subject wrote them) mapped to host ids.
  trace_line to_host(const trace_line& line) const;

  // The line the subject writes from host process HOST_PID, thread
  // HOST_TID.
  trace_line written(pid_t host_pid, pid_t host_tid,
                     const std::string& message) const;

  // For messages: host id HOST_ID, and its id in the subject's namespace
  // where that differs: "4711 (1 in its pid namespace)".
  std::string shown(pid_t host_id) const;

  // For messages: LINE_ID as the subject (or its probe) wrote it, and its
  // host id where that differs: "1 (host 4711)".
  std::string shown_written(pid_t line_id) const;

  // For messages: LINE as the subject wrote it, "P.T: MESSAGE", followed
  // by the host ids where they differ: "1.1: exec /bin/x (host 4711.4711)".
  std::string shown(const trace_line& line) const;

 private:
  size_t depth_ = 1;  // the length of the subject's NSpid list
  pid_t host_pid_ = 0;
  std::map<pid_t, pid_t> to_host_;  // id in the subject's namespace -> host
  std::map<pid_t, pid_t> to_line_;  // host -> id in the subject's namespace
};

}  // namespace quarn
