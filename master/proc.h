// SPDX-License-Identifier: MIT
// What /proc says of a process and its threads: files, status fields,
// signal masks, threads, parents and children, and where each thread waits.
// A process that has gone reads as empty, 0 or none, never as an error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

// A whole small file (under /proc, or an output file); empty if it cannot be
// read.
std::string read_file(const std::string& path);

// "/proc/PID", or "/proc/PID/task/TID" for a thread other than 0.
std::string proc_path(pid_t pid, pid_t tid = 0);

// The value after "FIELD:" in the status of process PID (its thread TID),
// without the blanks before it, or nothing.
std::optional<std::string> status_field(pid_t pid, const char* field,
                                        pid_t tid = 0);

// The bit mask of the status field FIELD ("SigBlk", "SigCgt", ...) of PID's
// main thread (TID 0) or of its thread TID; throws std::runtime_error if the
// field is not there.
std::uint64_t signal_mask(pid_t pid, const char* field, pid_t tid = 0);

// True if signal number SIGNAL is in MASK as /proc shows it.
bool has_signal(std::uint64_t mask, int signal);

// A status field of PID in kB, such as "VmRSS", or -1 if missing.
long status_kb(pid_t pid, const char* field);

// The thread ids in /proc/PID/task, in ascending order.
std::vector<pid_t> task_ids(pid_t pid);

// The lines of /proc/PID/maps.
std::vector<std::string> memory_maps(pid_t pid);

// The fields of /proc/PID/stat that a master reads.
struct process_stat {
  char state = 0;  // 'R', 'S', 'Z', ...; 0 if the process is gone
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};
process_stat stat_of(pid_t pid);

// True if PID has ended and waits to be reaped, or is gone.
bool ended(pid_t pid);

// The ids of process PID (its thread TID) in each pid namespace it is a
// member of, from the NSpid field of its status: the first in the namespace
// of this /proc (the caller's), the last in its own. One id outside any pid
// namespace of its own; none if it has gone.
std::vector<pid_t> namespace_ids(pid_t pid, pid_t tid = 0);

// For messages: host id ID, and OWN_ID, its id in its own pid namespace,
// where that differs: "4711 (1 in its pid namespace)".
std::string id_shown(pid_t id, pid_t own_id);

// "PID (comm)" for messages, or "PID (comm, N in its pid namespace)" for a
// process whose own pid namespace gives it another id N.
std::string name_of(pid_t pid);

// The children of every thread of PID, from /proc/PID/task/*/children.
std::vector<pid_t> children_of(pid_t pid);

// Every descendant of PID, children first.
std::vector<pid_t> descendants(pid_t pid);

// True if PID is ANCESTOR or one of its descendants.
bool descends_from(pid_t pid, pid_t ancestor);

// One thread as /proc shows where it is: its State, where it sleeps in the
// kernel (wchan) and its pending signals (SigPnd and ShdPnd).
struct thread_state {
  pid_t tid = 0;
  pid_t own_tid = 0;  // its id in its own pid namespace (tid outside one)
  std::string state;
  std::string wchan;
  std::string pending;
};

// The state of each live thread of PID, at most MOST of them.
std::vector<thread_state> thread_states(pid_t pid, size_t most = 64);

// The canonical form of PATH where it resolves, else PATH itself. A path is
// resolved once in a process's life: its later calls give the same form,
// even if a link on the way has changed since.
std::string canonical(const std::string& path);

}  // namespace quarn
