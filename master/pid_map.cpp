// SPDX-License-Identifier: MIT
// Mapping a subject's ids between its pid namespace and the host's.
#include "pid_map.h"

#include "proc.h"

namespace quarn {

namespace {

// "ID", or "?" for an id the map does not know.
std::string number(pid_t id) { return id == 0 ? "?" : std::to_string(id); }

}  // namespace

pid_map::pid_map(const std::vector<pid_t>& ids)
    : depth_(ids.empty() ? 1 : ids.size()),
      host_pid_(ids.empty() ? 0 : ids.front()) {
  add(ids);
}

std::optional<pid_map> pid_map::find(pid_t line_pid, pid_t root) {
  // The usual case, a subject in the master's own namespace, costs a few
  // reads: its process id is a host id, of a process ROOT started.
  if (namespace_ids(line_pid) == std::vector<pid_t>{line_pid} &&
      descends_from(line_pid, root))
    return pid_map(std::vector<pid_t>{line_pid});
  std::vector<pid_t> candidates = descendants(root);
  candidates.insert(candidates.begin(), root);
  // Namespaces in namespaces (a tool that is the first process of one,
  // making another for the subject) each have a process with the id: the
  // subject's is the deepest.
  std::vector<pid_t> found;
  for (pid_t candidate : candidates) {
    std::vector<pid_t> ids = namespace_ids(candidate);
    if (ids.size() > 1 && ids.back() == line_pid && ids.size() > found.size())
      found = std::move(ids);
  }
  if (found.empty()) return std::nullopt;
  pid_map map(found);
  map.read_threads();
  return map;
}

void pid_map::add(const std::vector<pid_t>& ids) {
  // A task of a namespace above the subject's has no id in it.
  if (ids.size() < depth_ || ids.empty()) return;
  const pid_t line = ids[depth_ - 1];
  to_host_[line] = ids.front();
  to_line_[ids.front()] = line;
}

void pid_map::read_threads() {
  if (!separate()) return;
  for (pid_t tid : task_ids(host_pid_)) add(namespace_ids(host_pid_, tid));
}

void pid_map::read_process(pid_t host_pid) {
  if (separate()) add(namespace_ids(host_pid));
}

pid_t pid_map::host(pid_t line_id) const {
  if (!separate()) return line_id;
  auto found = to_host_.find(line_id);
  return found == to_host_.end() ? 0 : found->second;
}

pid_t pid_map::line_id(pid_t host_id) const {
  if (!separate()) return host_id;
  auto found = to_line_.find(host_id);
  return found == to_line_.end() ? 0 : found->second;
}

trace_line pid_map::to_host(const trace_line& line) const {
  return {host(line.pid), host(line.tid), line.message};
}

trace_line pid_map::written(pid_t host_pid, pid_t host_tid,
                            const std::string& message) const {
  return {line_id(host_pid), line_id(host_tid), message};
}

std::string pid_map::shown(pid_t host_id) const {
  if (!separate()) return std::to_string(host_id);
  const pid_t line = line_id(host_id);
  if (line == 0)
    return std::to_string(host_id) + " (no id in its pid namespace)";
  return id_shown(host_id, line);
}

std::string pid_map::shown_written(pid_t line_id) const {
  std::string text = std::to_string(line_id);
  if (!separate()) return text;
  return text + " (host " + number(host(line_id)) + ")";
}

std::string pid_map::shown(const trace_line& line) const {
  if (!separate())
    return std::to_string(line.pid) + "." + std::to_string(line.tid) + ": " +
           line.message;
  const trace_line on_host = to_host(line);
  return number(line.pid) + "." + number(line.tid) + ": " + line.message +
         " (host " + number(on_host.pid) + "." + number(on_host.tid) + ")";
}

}  // namespace quarn
