// SPDX-License-Identifier: MIT
// Reading /proc.
#include "proc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quarn {

std::string read_file(const std::string& path) {
  // open and read, not a FILE: a stream adds an fstat and a buffer of its
  // own to each of the many small reads a run makes of /proc.
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  // Reads on until read returns 0, as one call may give only part of the file. errno is looked at
  // only when n is negative; an interrupted read is tried again.
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // the end, or a process gone mid-read: what was read so far
    }
  }
  close(fd);
  return text;
}

std::string proc_path(pid_t pid, pid_t tid) {
  std::string path = "/proc/" + std::to_string(pid);
  if (tid != 0) path += "/task/" + std::to_string(tid);
  return path;
}

std::optional<std::string> status_field(pid_t pid, const char* field,
                                        pid_t tid) {
  // Appended rather than a literal + a string: GCC 12's -O3 warns falsely
  // (-Wrestrict) on that operator+.
  std::string text = "\n";
  text += read_file(proc_path(pid, tid) + "/status");
  // The key starts with a newline so that it matches only at the start of a line: "Pid" must not
  // be found inside "PPid:" or "TracerPid:". The newline put before the text lets the first line
  // match too.
  std::string key = "\n";
  key += field;
  key += ':';
  size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  // A newline is not among the blanks skipped, so a field with no value gives an empty string and
  // not the text of the next line.
  size_t start = text.find_first_not_of(" \t", at + key.size());
  if (start == std::string::npos) return std::string();
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? end : end - start);
}

std::uint64_t signal_mask(pid_t pid, const char* field, pid_t tid) {
  auto value = status_field(pid, field, tid);
  if (!value)
    throw std::runtime_error(proc_path(pid, tid) + "/status has no " + field);
  // The mask is written in hexadecimal without a prefix, hence the explicit base. A process that
  // has gone has no status to read, so it ends in the throw above and callers must expect that.
  return std::stoull(*value, nullptr, 16);
}

bool has_signal(std::uint64_t mask, int signal) {
  // Signal 1 is bit 0, so SIGTERM (15) is bit 14, mask 0x4000. SIGNAL must be from 1 to 64, as a
  // shift outside the mask's width is undefined.
  return (mask >> (signal - 1)) & 1u;
}

long status_kb(pid_t pid, const char* field) {
  auto value = status_field(pid, field);
  // stol stops at the blank before the unit, so "1234 kB" gives 1234.
  return value ? std::stol(*value) : -1;
}

std::vector<pid_t> task_ids(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* dir = opendir((proc_path(pid) + "/task").c_str());
  if (dir == nullptr) return ids;
  // Skips "." and ".."; the other entries are named by thread id, which stoi relies on.
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ids.push_back(std::stoi(entry->d_name));
  closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> memory_maps(pid_t pid) {
  std::vector<std::string> lines;
  std::istringstream text(read_file(proc_path(pid) + "/maps"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

process_stat stat_of(pid_t pid) {
  process_stat found;
  std::string stat = read_file(proc_path(pid) + "/stat");
  // The command name, in parentheses, may hold anything: read after its end.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return found;
  int parent = 0, group = 0, session = 0;
  char state = 0;
  // All four fields must be read or none is taken: a partial read leaves FOUND at its defaults,
  // whose state 0 means gone to ended().
  if (sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &parent, &group,
             &session) == 4) {
    found = {state, parent, group, session};
  }
  return found;
}

bool ended(pid_t pid) {
  char state = stat_of(pid).state;
  return state == 0 || state == 'Z' || state == 'X';
}

std::vector<pid_t> namespace_ids(pid_t pid, pid_t tid) {
  std::vector<pid_t> ids;
  // "4711 1" gives {4711, 1}. A missing field is read as an empty text and gives an empty list, so
  // callers check for that before they use front() or back().
  std::istringstream field(status_field(pid, "NSpid", tid).value_or(""));
  for (pid_t id; field >> id;) ids.push_back(id);
  return ids;
}

std::string id_shown(pid_t id, pid_t own_id) {
  std::string text = std::to_string(id);
  if (own_id != id)
    text += " (" + std::to_string(own_id) + " in its pid namespace)";
  return text;
}

std::string name_of(pid_t pid) {
  std::string comm = read_file(proc_path(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  const std::vector<pid_t> ids = namespace_ids(pid);
  if (ids.size() > 1 && ids.back() != pid)
    comm += ", " + std::to_string(ids.back()) + " in its pid namespace";
  return std::to_string(pid) + " (" + comm + ")";
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  // The kernel lists a child under the thread that started it, so reading the main thread alone
  // would miss children started by workers.
  for (pid_t tid : task_ids(pid)) {
    std::istringstream children(read_file(proc_path(pid, tid) + "/children"));
    for (pid_t child; children >> child;) found.push_back(child);
  }
  return found;
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  // Takes the newest entry first, so the walk goes deep before wide, and a process is listed
  // before its own children. PID itself is not in the result. The limit is tested between
  // processes, so the last one's children may carry the list a little past it; it bounds the walk
  // while the tree changes under it.
  while (!todo.empty() && found.size() < 100000) {
    pid_t next = todo.back();
    todo.pop_back();
    for (pid_t child : children_of(next)) {
      found.push_back(child);
      todo.push_back(child);
    }
  }
  return found;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  // Climbs from child to parent, which costs one stat read per level instead of a walk over the
  // whole tree. A process that has gone gives parent 0, which ends the climb, and the step limit
  // ends it if ids are reused on the way.
  for (int steps = 0; pid > 1 && steps < 256; ++steps) {
    if (pid == ancestor) return true;
    pid = stat_of(pid).parent;
  }
  return false;
}

std::vector<thread_state> thread_states(pid_t pid, size_t most) {
  std::vector<thread_state> states;
  for (pid_t tid : task_ids(pid)) {
    // The limit is tested before the thread's files are read, so a process with thousands of
    // threads costs no more than MOST of them. The lowest ids are the ones kept, as task_ids sorts
    // them.
    if (states.size() >= most) break;
    thread_state state;
    state.tid = tid;
    const std::vector<pid_t> ids = namespace_ids(pid, tid);
    // Each field is a separate read of /proc, so a thread may end between them. What is missing
    // then stays empty, and its own id falls back to TID.
    state.own_tid = ids.empty() ? tid : ids.back();
    state.state = status_field(pid, "State", tid).value_or("");
    for (const char* field : {"SigPnd", "ShdPnd"})
      if (auto mask = status_field(pid, field, tid)) {
        if (!state.pending.empty()) state.pending += ' ';
        // Builds a text such as "SigPnd 0000000000000000 ShdPnd 0000000000004000", with the masks
        // left in the kernel's hexadecimal form.
        state.pending.append(field).append(" ").append(*mask);
      }
    state.wchan = read_file(proc_path(pid, tid) + "/wchan");
    states.push_back(state);
  }
  return states;
}

std::string canonical(const std::string& path) {
  // Every run resolves the same few paths (the subject, the probe, the path
  // a tool reports), a readlink for each of their components: each is
  // resolved once and then taken from a table, of a bounded size.
  static std::mutex lock;
  static std::map<std::string, std::string> resolved_paths;
  {
    // The lock is held only for the lookup and later for the insert, not during realpath, so a
    // slow file system does not hold up other threads. Two threads may then resolve the same path
    // at once; emplace keeps the entry that came first.
    std::lock_guard<std::mutex> hold(lock);
    auto found = resolved_paths.find(path);
    if (found != resolved_paths.end()) return found->second;
  }
  char resolved[PATH_MAX];
  // A failure is not stored, so a path that does not exist yet is tried again at the next call.
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  std::lock_guard<std::mutex> hold(lock);
  // Entries are not removed: once the table holds 256 paths, a new one is resolved at each call.
  if (resolved_paths.size() < 256) resolved_paths.emplace(path, resolved);
  return resolved;
}

}  // namespace quarn
