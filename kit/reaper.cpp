// SPDX-License-Identifier: MIT
// The runs in progress, and what they leave behind.
#include "reaper.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "proc.h"

namespace quarn::kit {

namespace {

// The tools of the runs in progress, and the kit's children no run started:
// the children of the kit that are neither were left behind by a run.
std::mutex children_lock;
std::map<pid_t, std::string> active_tools;  // tool -> its run's token
std::set<std::string> ending_runs;  // the tokens of runs ending what they left
std::set<pid_t> being_ended;        // what those runs took, until it is reaped
std::set<pid_t> own_children;
bool adopting = false;
bool stopping = false;  // every run is being ended: a new tool is ended at once

// The processes in process group GROUP other than EXCEPT, by a look at every
// process of the machine: for when quarn-check is not the reaper.
std::vector<pid_t> group_members_anywhere(pid_t group, pid_t except) {
  std::vector<pid_t> members;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return members;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = atoi(entry->d_name);
    if (pid != except && stat_of(pid).group == group) members.push_back(pid);
  }
  closedir(dir);
  return members;
}

// The processes of the process group of run TOOL, TOOL left out. TOOL made a
// session of its own, and each process of that session was forked by
// another of it: while quarn-check is the reaper of what its runs leave,
// each has a line of parents in that session up to quarn-check. So the
// search goes down from quarn-check's children through that session alone:
// a few reads a run, whatever the machine runs, and never another run's
// processes (each in a session of its own).
std::vector<pid_t> group_members(pid_t tool) {
  {
    std::lock_guard<std::mutex> hold(children_lock);
    if (!adopting) return group_members_anywhere(tool, tool);
  }
  std::vector<pid_t> members;
  std::vector<pid_t> todo = children_of(getpid());
  for (size_t looked = 0; !todo.empty() && looked < 100000; ++looked) {
    const pid_t pid = todo.back();
    todo.pop_back();
    const process_stat stat = stat_of(pid);
    if (stat.session != tool) continue;
    if (pid != tool && stat.group == tool) members.push_back(pid);
    // The tool, once ended (every thread of it: the kit waited for that,
    // or killed it), handed its children on to quarn-check: there is
    // nothing below it to read.
    if (pid == tool && (stat.state == 'Z' || stat.state == 'X')) continue;
    for (pid_t child : children_of(pid)) todo.push_back(child);
  }
  return members;
}

constexpr const char* mark_name = "QUARN_CHECK_RUN=";

// The run mark PID's environment was started with, or "".
std::string mark_of(pid_t pid) {
  const std::string environment = read_file(proc_path(pid) + "/environ");
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, strlen(mark_name), mark_name) == 0)
      return environment.substr(at + strlen(mark_name), end - at - strlen(mark_name));
    at = end + 1;
  }
  return "";
}

// True if MARK is the token of a run in progress, or of one ending what it
// left, other than OWN_TOKEN.
bool another_runs(const std::string& own_token, const std::string& mark) {
  if (mark.empty() || mark == own_token) return false;
  if (ending_runs.count(mark)) return true;
  for (const auto& [tool, token] : active_tools)
    if (token == mark) return true;
  return false;
}

// The kit's children that no run in progress owns, taken by run OWN_TOOL to
// end: processes a tool left behind, handed to the kit as their reaper. One
// in the process group of another run's tool, marked as another run's, or
// already taken by another run, is left to that run.
std::vector<pid_t> orphans(pid_t own_tool, const std::string& own_token) {
  std::vector<pid_t> found;
  std::lock_guard<std::mutex> hold(children_lock);
  if (!adopting) return found;
  for (pid_t child : children_of(getpid()))
    if (!active_tools.count(child) && !own_children.count(child) &&
        !being_ended.count(child)) {
      pid_t group = stat_of(child).group;
      if (group != own_tool && active_tools.count(group)) continue;
      if (group != own_tool && another_runs(own_token, mark_of(child))) continue;
      found.push_back(child);
      being_ended.insert(child);
    }
  return found;
}

// Gives the processes PIDS a moment to end by themselves: a tool that ends
// its helper as it exits (fakeroot's faked, say) does not wait for it, and
// the helper is then ending, not left behind.
void wait_a_moment_for(const std::vector<pid_t>& pids) {
  for (int look = 0; look < 50; ++look) {
    if (std::all_of(pids.begin(), pids.end(), ended)) return;
    usleep(5000);  // at most 250 ms in all
  }
}

}  // namespace

void adopt_orphans(const std::vector<pid_t>& excluded) {
  std::lock_guard<std::mutex> hold(children_lock);
  own_children.insert(excluded.begin(), excluded.end());
  adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::string run_mark(const std::string& token) { return mark_name + token; }

subject start_tool(const std::function<subject()>& spawn_it, const std::string& token) {
  std::lock_guard<std::mutex> hold(children_lock);
  subject tool = spawn_it();
  active_tools[tool.pid()] = token;
  // Started just as quarn-check was stopped: its run ends at once, and
  // cleans up as any other.
  if (stopping) end_tool(tool.pid());
  return tool;
}

void end_tool(pid_t tool) {
  for (pid_t pid : descendants(tool)) (void)kill(pid, SIGKILL);
  (void)kill(-tool, SIGKILL);
  (void)kill(tool, SIGKILL);
}

std::vector<std::string> end_group(pid_t tool, bool counted) {
  std::vector<std::string> left_running;
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> left = group_members(tool);
    if (left.empty()) break;
    // A tool's helper may still be ending, as bubblewrap's init of a pid
    // namespace is when bubblewrap has relayed its command's end.
    if (counted && round == 0) wait_a_moment_for(left);
    for (pid_t pid : left) {
      if (counted && round == 0 && !ended(pid))
        left_running.push_back(name_of(pid));
      (void)kill(pid, SIGKILL);
    }
    (void)kill(-tool, SIGKILL);
  }
  return left_running;
}

std::vector<std::string> end_orphans(pid_t tool, std::map<pid_t, int>* own_ends) {
  // The run stays known by its token while it ends what it left, so that
  // no other run takes those for its own.
  std::string token;
  {
    std::lock_guard<std::mutex> hold(children_lock);
    auto entry = active_tools.find(tool);
    if (entry != active_tools.end()) {
      token = entry->second;
      active_tools.erase(entry);
      ending_runs.insert(token);
    }
  }
  std::vector<std::string> left_running;
  const std::vector<pid_t> taken = orphans(tool, token);
  wait_a_moment_for(taken);
  for (pid_t pid : taken) {
    const bool by_itself = ended(pid);
    if (!by_itself) left_running.push_back(name_of(pid));
    for (pid_t below : descendants(pid)) (void)kill(below, SIGKILL);
    (void)kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && by_itself && own_ends != nullptr)
      (*own_ends)[pid] = status;
  }
  std::lock_guard<std::mutex> hold(children_lock);
  ending_runs.erase(token);
  for (pid_t pid : taken) being_ended.erase(pid);
  return left_running;
}

void end_every_run() {
  std::lock_guard<std::mutex> hold(children_lock);
  stopping = true;
  for (const auto& [tool, token] : active_tools) end_tool(tool);
}

}  // namespace quarn::kit
