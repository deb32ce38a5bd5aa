// SPDX-License-Identifier: MIT
// Shared helpers of the reliability suite.
#include "stress_support.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quarn::stress {

// Supplies what a loop of repeated trials needs: a bound, running tallies, output checks and ways
// to start the subject. A budget looks at the figures so far to decide whether another trial
// starts. Captured output goes through trace_part, and its parsed lines go to check_start_up along
// with the list from start_up_messages. Both add faults to the same figures, which expect_clean
// turns into a test failure. Nothing here raises the trials count, so the loop must do it or the
// budget's count bound never takes effect. limit_threads counts tasks before start_limited forks,
// and the hook applies the limit in the child.
void figures::example(long trial, const std::string& what) {
  if (examples.size() < 5)
    examples.push_back("trial " + std::to_string(trial) + ": " + what);
}

std::optional<std::string> figures::record_ending(const std::optional<int>& status,
                                                  long trial, const std::string& who) {
  if (!status) {
    ++hangs;
    example(trial, who + "still running at the deadline");
    return std::nullopt;
  }
  std::string ending = describe_status(*status);
  ++endings[ending];
  return ending;
}

// The conditional picks which counter to increment. STATUS must be a raw wait status, not an exit
// code.
void figures::count_fault(int status) { ++(WIFSIGNALED(status) ? crashes : wrong); }

void figures::expect_ending(const std::optional<int>& status, const std::string& wanted,
                            long trial, const std::string& who) {
  auto ending = record_ending(status, trial, who);
  // A hang was already counted by record_ending, so it is not counted again here. Past this line
  // STATUS is known to hold a value.
  if (!ending || *ending == wanted) return;
  count_fault(*status);
  example(trial, who + "ended by " + *ending + ", not " + wanted);
}

std::string figures::summary(const std::string& name) const {
  std::ostringstream text;
  text << name << ": " << trials << " trials, " << hangs << " hangs, "
       << crashes << " crashes, " << malformed << " malformed lines, " << wrong
       << " wrong lines; endings:";
  for (const auto& [ending, count] : endings) text << " " << ending << " x" << count;
  return text.str();
}

void figures::print(const std::string& name) const {
  printf("%s\n", summary(name).c_str());
  // Flushed at once so that the line survives if the test process dies later, and so that a forked
  // child inherits no unwritten copy of it.
  fflush(stdout);
}

void figures::expect_clean(const std::string& name) const {
  std::string detail;
  for (const std::string& one : examples) detail += "\n  " + one;
  // The counters only grow, so a sum of zero means that each is zero. EXPECT_EQ does not stop the
  // calling test.
  EXPECT_EQ(hangs + crashes + malformed + wrong, 0) << summary(name) << detail;
}

bool budget::another(const figures& so_far) const {
  // LEAST is not consulted here; the test itself has to compare it with the trials reached.
  return so_far.trials < most && clock::now() < end && so_far.hangs < most_hangs;
}

deadline budget::step(std::chrono::milliseconds default_step) const {
  // Once HARD_END has passed this returns a deadline already over, so a late step gets no further
  // time.
  return std::min(after(default_step), hard_end);
}

budget within(long least, long most, std::chrono::milliseconds time,
              std::chrono::milliseconds reserve) {
  // The clock is read once, so both limits share a starting point: with a TIME of 20 s and the
  // default reserve, trials start for 20 s and steps may run until 25 s.
  const deadline end = after(time);
  return budget{least, most, end, end + reserve};
}

bool is_probe_line(const std::string& line) {
  if (line.rfind("probe ", 0) != 0) return false;
  // Index 6 is just past "probe ". In "probe pid: 7" the scan stops at index 9, on the colon;
  // "probe : 7" stops at 6 and is refused because its word is empty.
  size_t word = 6;
  while (word < line.size() && line[word] >= 'a' && line[word] <= 'z') ++word;
  return word > 6 && word < line.size() && line[word] == ':';
}

std::vector<trace_line> trace_part(const std::vector<std::string>& output,
                                   figures& seen, long trial) {
  std::vector<trace_line> lines;
  bool in_probe = false;
  for (const std::string& text : output) {
    // This stays true once set, and is set before parsing, so the "probe argv:" line counts as a
    // probe line and a trace line after it counts as malformed.
    in_probe = in_probe || text.rfind("probe argv:", 0) == 0;
    auto line = in_probe ? std::nullopt : parse_trace_line(text);
    if (line) {
      lines.push_back(*line);
    } else if (!(in_probe && is_probe_line(text))) {
      ++seen.malformed;
      seen.example(trial, "malformed line [" + text.substr(0, 200) + "]");
    }
  }
  return lines;
}

bool probe_reported(const std::vector<std::string>& output, pid_t pid) {
  int found = 0;
  for (const std::string& line : output) {
    for (const char* start : {"probe argv:", "probe blocked:", "probe alarm: "})
      found += line.rfind(start, 0) == 0;
    found += line == "probe pid: " + std::to_string(pid);
  }
  // Three prefixes and the exact pid line make four matches. A repeated line on top of a full
  // report makes five and is refused.
  return found == 4;
}

std::vector<std::string> start_up_messages(int workers, const std::string& exe,
                                           bool readiness) {
  // The ids are read at the time of the call, so call this on the same thread that called
  // with_readiness. With 2 workers and no readiness the list has 6 + 2 + 1 = 9 messages and ends
  // in "send sig 0 to pid 0".
  const std::string master = readiness ? std::to_string(own_tid()) : "0";
  const std::string signal = readiness ? std::to_string(readiness_signal()) : "0";
  std::vector<std::string> messages = {
      "nr_threads = " + std::to_string(workers), "master pid = " + master,
      "master sig = " + signal, "timeout = 0", "exec exe = " + exe,
      "creating " + std::to_string(workers) + " threads"};
  for (int i = 0; i < workers; ++i) messages.push_back("created");
  messages.push_back("send sig " + signal + " to pid " + master);
  return messages;
}

size_t check_start_up(const std::vector<trace_line>& lines,
                      const std::vector<std::string>& expected, pid_t pid,
                      figures& seen, long trial) {
  std::vector<pid_t> workers;
  size_t at = 0;
  for (; at < expected.size(); ++at) {
    if (at >= lines.size()) {
      // All the missing messages together count as one wrong line, and the index returned equals
      // the number of lines.
      ++seen.wrong;
      seen.example(trial, "start-up ended early, before [" + expected[at] + "]");
      return at;
    }
    const trace_line& line = lines[at];
    const bool worker = expected[at] == "created";
    bool right = line.pid == pid && line.message == expected[at] &&
                 (worker ? line.tid != pid : line.tid == pid);
    if (worker) {
      // Workers may report in any order, so only distinctness is checked. The id is remembered
      // even when the line is wrong, so a later repeat is still noticed.
      right = right && std::find(workers.begin(), workers.end(), line.tid) == workers.end();
      workers.push_back(line.tid);
    }
    // A mismatch does not stop or realign the comparison: one lost line shifts those after it, and
    // each that then differs is counted too.
    if (!right) {
      ++seen.wrong;
      seen.example(trial, "start-up line " + std::to_string(at) + " is [" +
                              std::to_string(line.pid) + "." + std::to_string(line.tid) +
                              ": " + line.message + "], not [" + expected[at] + "]");
    }
  }
  return at;
}

std::vector<std::string> with_readiness(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-m", std::to_string(own_tid()), "-s",
                               std::to_string(readiness_signal())};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

long tasks_of_user(uid_t uid) {
  long count = 0;
  DIR* proc = opendir("/proc");
  // -1 tells an unreadable /proc from a user without tasks, which gives 0.
  if (proc == nullptr) return -1;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    std::string tasks = std::string("/proc/") + process->d_name + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) continue;  // ended meanwhile
    while (dirent* task = readdir(dir)) {
      if (task->d_name[0] == '.') continue;
      // A task that ends before its status is opened yields no lines and is simply not counted.
      std::ifstream status(tasks + "/" + task->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        if (std::stoul(line.substr(4)) == uid) ++count;  // the real user id
        break;
      }
    }
    closedir(dir);
  }
  closedir(proc);
  return count;
}

// In the child: writes WHAT and errno's text to standard error, then ends
// the child with the status that says the limit could not be applied.
[[noreturn]] static void limit_failed(const char* what) {
  char text[256];
  int length = snprintf(text, sizeof text, "thread limit: %s: %s\n", what, strerror(errno));
  if (length > 0) (void)!write(STDERR_FILENO, text, static_cast<size_t>(length));
  // _exit skips exit handlers and stdio flushing, which would otherwise act on state copied from
  // the parent.
  _exit(limit_not_applied);
}

std::function<void()> thread_limit::hook() const {
  // The closure holds a copy, so it stays valid after this thread_limit is gone.
  thread_limit self = *this;
  return [self] {
    rlimit nproc{static_cast<rlim_t>(self.limit), static_cast<rlim_t>(self.limit)};
    // This comes before the user switch because raising a hard limit needs privilege. Groups and
    // gid follow, and the uid goes last, since after setuid the process could no longer change
    // them.
    if (setrlimit(RLIMIT_NPROC, &nproc) != 0) limit_failed("setrlimit");
    if (!self.switch_user) return;
    if (setgroups(0, nullptr) != 0) limit_failed("setgroups");
    if (setgid(self.gid) != 0) limit_failed("setgid");
    if (setuid(self.uid) != 0) limit_failed("setuid");
  };
}

thread_limit limit_threads(long fit) {
  thread_limit limit{};
  limit.switch_user = geteuid() == 0;
  // Root is exempt from RLIMIT_NPROC, so as root the subject runs as nobody.
  limit.uid = limit.switch_user ? 65534 : getuid();
  limit.gid = limit.switch_user ? 65534 : getgid();
  limit.existing = tasks_of_user(limit.uid);
  // The subject's main thread is one more task of that user: the forked
  // child, which becomes it, is counted once it runs as the user.
  limit.limit = limit.existing + 1 + fit;
  return limit;
}

subject start_limited(const thread_limit& limit, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"quarn-exec"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string exe = subject_path();
  std::function<void()> hook = limit.hook();
  return spawn(exe, argv, [hook, exe] {
    hook();
    // Checked after the hook, so the answer holds for the user the subject will run as, who may
    // lack access that root has.
    if (access(exe.c_str(), X_OK) != 0) limit_failed(("cannot execute " + exe).c_str());
  });
}

temporary_file::temporary_file() {
  char pattern[] = "/tmp/quarn-test-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + strerror(errno));
  // Only the name is kept; tools and text() open the file again by path.
  close(fd);
  path = pattern;
}

temporary_file::~temporary_file() {
  // An object that was moved from has an empty path, so the file is removed once, by its last
  // holder.
  if (!path.empty()) (void)unlink(path.c_str());
}

std::string temporary_file::text() const {
  // The file is reopened on every call, so later writes are seen. One that cannot be opened reads
  // as empty text.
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
    // Empty entries are skipped: "/a::/b" tries /a and then /b, never the current directory.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace quarn::stress
