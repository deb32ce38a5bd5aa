// SPDX-License-Identifier: MIT
// The runs in progress, and what they leave behind.
#include "reaper.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "proc.h"

namespace quarn::kit {

namespace {

// The tools of the runs in progress, and the kit's children no run started:
// the children of the kit that are neither were left behind by a run.
std::mutex children_lock;
std::set<pid_t> active_tools;
std::set<pid_t> own_children;
bool adopting = false;
bool stopping = false;  // every run is being ended: a new tool is ended at once

// The processes in process group GROUP other than EXCEPT, by a look at /proc.
std::vector<pid_t> group_members(pid_t group, pid_t except) {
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

// The kit's children that no run in progress owns: processes a tool left
// behind, handed to the kit as their reaper. One still in the process group
// of another run's tool is left to that run.
std::vector<pid_t> orphans(pid_t own_tool) {
  std::vector<pid_t> found;
  std::lock_guard<std::mutex> hold(children_lock);
  if (!adopting) return found;
  for (pid_t child : children_of(getpid()))
    if (!active_tools.count(child) && !own_children.count(child)) {
      pid_t group = stat_of(child).group;
      if (group == own_tool || !active_tools.count(group))
        found.push_back(child);
    }
  return found;
}

}  // namespace

void adopt_orphans(const std::vector<pid_t>& excluded) {
  std::lock_guard<std::mutex> hold(children_lock);
  own_children.insert(excluded.begin(), excluded.end());
  adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

subject start_tool(const std::function<subject()>& spawn_it) {
  std::lock_guard<std::mutex> hold(children_lock);
  subject tool = spawn_it();
  active_tools.insert(tool.pid());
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
    std::vector<pid_t> left = group_members(tool, tool);
    if (left.empty()) break;
    for (pid_t pid : left) {
      if (counted && round == 0 && !ended(pid))
        left_running.push_back(name_of(pid));
      (void)kill(pid, SIGKILL);
    }
    (void)kill(-tool, SIGKILL);
  }
  return left_running;
}

std::vector<std::string> end_orphans(pid_t tool) {
  {
    std::lock_guard<std::mutex> hold(children_lock);
    active_tools.erase(tool);
  }
  std::vector<std::string> left_running;
  for (pid_t pid : orphans(tool)) {
    if (!ended(pid)) left_running.push_back(name_of(pid));
    for (pid_t below : descendants(pid)) (void)kill(below, SIGKILL);
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
  }
  return left_running;
}

void end_every_run() {
  std::lock_guard<std::mutex> hold(children_lock);
  stopping = true;
  for (pid_t tool : active_tools) end_tool(tool);
}

}  // namespace quarn::kit
