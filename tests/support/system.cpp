// SPDX-License-Identifier: MIT
// Files, tools, limits and failure reports.
#include "system.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "subject.h"

namespace quarn::testing {
namespace {

// In the child: writes WHAT and errno's text to standard error, then ends
// the child with the status that says the limit could not be applied.
[[noreturn]] void limit_failed(const char* what) {
  char text[256];
  int length = snprintf(text, sizeof text, "thread limit: %s: %s\n", what, strerror(errno));
  if (length > 0) (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
  // _exit ends the forked child at once, without running exit handlers or flushing stdio buffers
  // inherited from the parent.
  _exit(limit_not_applied);
}

}  // namespace

temporary_file::temporary_file() {
  // Must be a writable array: mkstemp replaces the X's in place, and the result becomes the path.
  char pattern[] = "/tmp/quarn-test-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + strerror(errno));
  close(fd);
  path = pattern;
}

temporary_file::~temporary_file() {
  // An empty path marks an object that was moved from; the file then belongs to the object it was
  // moved to.
  if (!path.empty()) (void)unlink(path.c_str());
}

std::string temporary_file::text() const {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string find_tool(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + tool;
    // Empty entries in the list (end == start) are skipped, so they never turn into a lookup in
    // the root directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

long tasks_of_user(uid_t uid) {
  long count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    std::string tasks = std::string("/proc/") + process->d_name + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) continue;  // ended meanwhile
    while (dirent* task = readdir(dir)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + task->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line holds several ids after "Uid:"; stoul skips the leading blank and stops after
        // the first. A task that ended before its status was opened yields no lines and is not
        // counted.
        if (std::stoul(line.substr(4)) == uid) ++count;  // the real user id
        break;
      }
    }
    closedir(dir);
  }
  closedir(proc);
  return count;
}

std::function<void()> thread_limit::hook() const {
  // The hook holds copies, so it stays valid after this thread_limit is gone.
  thread_limit self = *this;
  const std::string exe = subject_path();
  return [self, exe] {
    rlimit nproc{static_cast<rlim_t>(self.limit), static_cast<rlim_t>(self.limit)};
    if (setrlimit(RLIMIT_NPROC, &nproc) != 0) limit_failed("setrlimit");
    if (self.switch_user) {
      // The order matters: setuid comes last because it gives up the root privilege that setgroups
      // and setgid need.
      if (setgroups(0, nullptr) != 0) limit_failed("setgroups");
      if (setgid(self.gid) != 0) limit_failed("setgid");
      if (setuid(self.uid) != 0) limit_failed("setuid");
    }
    // access checks with the real user id, so after the switch this tests the user that will run
    // the program.
    if (access(exe.c_str(), X_OK) != 0) limit_failed(("cannot execute " + exe).c_str());
  };
}

thread_limit limit_threads(long fit) {
  thread_limit limit{};
  limit.switch_user = geteuid() == 0;
  // Root is exempt from RLIMIT_NPROC, so as root the subject runs as nobody.
  limit.uid = limit.switch_user ? 65534 : getuid();
  limit.gid = limit.switch_user ? 65534 : getgid();
  // Counted before the subject exists. With 12 tasks found and a fit of 2, the limit becomes 12 +
  // 1 + 2 = 15.
  limit.existing = tasks_of_user(limit.uid);
  // The subject's main thread is one more task of that user: the forked
  // child, which becomes it, is counted once it runs as the user.
  limit.limit = limit.existing + 1 + fit;
  return limit;
}

std::string error_text(int error) { return strerror(error); }

std::string long_path(const std::string& path, size_t length) {
  // PATH must contain a slash, which stays at the front of name. For "/usr/bin/x" and length 14,
  // the 10 characters grow by two per round to "/usr/bin/././x". A path already long enough comes
  // back unchanged.
  size_t slash = path.rfind('/');
  std::string directory = path.substr(0, slash), name = path.substr(slash);
  while (directory.size() + name.size() < length) directory += "/.";
  return directory + name;
}

std::optional<failure_report> only_report(const std::string& error) {
  // The first ": " ends the label, so the text may itself contain ": ".
  size_t colon = error.find(": ");
  if (colon == std::string::npos || colon == 0 || error.empty() || error.back() != '\n' ||
      error.find('\n') != error.size() - 1)
    return std::nullopt;
  // The 3 taken off are the colon, the space and the final newline: "a: b\n" has size 5 and colon
  // 1, leaving a text of length 1.
  return failure_report{error.substr(0, colon),
                        error.substr(colon + 2, error.size() - colon - 3)};
}

std::string without_loader_notes(const std::string& error) {
  std::istringstream lines(error);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.find("cannot be preloaded (wrong ELF class") == std::string::npos)
      kept += line + "\n";
  // The loop ends every kept line with a newline, so one is taken off again when ERROR did not end
  // with one. If nothing was kept, size() - 1 wraps to the largest value and substr still returns
  // an empty string.
  return error.empty() || error.back() == '\n' ? kept : kept.substr(0, kept.size() - 1);
}

}  // namespace quarn::testing
