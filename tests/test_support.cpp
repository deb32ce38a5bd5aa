// SPDX-License-Identifier: MIT
// Shared helpers of the black-box tests.
#include "test_support.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

namespace quarn::testing {
namespace {

// The ELF class byte (1: 32-bit, 2: 64-bit) of the file at PATH, or -1 if it
// cannot be read.
int elf_class(const std::string& path) {
  unsigned char header[5] = {};
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  const size_t got = fread(header, 1, sizeof header, file);
  fclose(file);
  return got == sizeof header ? header[4] : -1;
}

}  // namespace

const std::string& subject_path() {
  static const std::string path = [] {
    const char* chosen = getenv("QUARN_EXEC");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen
                                                            : QUARN_EXEC_DEFAULT);
  }();
  return path;
}

const std::string& probe_path() {
  static const std::string path = QUARN_PROBE;
  return path;
}

bool subject_is_emulated() {
  static const bool emulated = [] {
    const char* flag = getenv("QUARN_EMULATED");
    return flag != nullptr && *flag != '\0';
  }();
  return emulated;
}

subject start(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"quarn-exec"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(subject_path(), argv);
}

subject start_ready(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-m", std::to_string(own_tid()), "-s",
                               std::to_string(readiness_signal())};
  all.insert(all.end(), args.begin(), args.end());
  subject process = start(all);
  EXPECT_TRUE(process.wait_ready(soon())) << "no readiness signal";
  return process;
}

bool subject_is_32_bit() {
  static const bool narrow = elf_class(subject_path()) == 1;  // ELFCLASS32
  return narrow;
}

const std::string& shim_path() {
  static const std::string path = subject_is_32_bit() ? QUARN_FAULT_SHIM_I386 : QUARN_FAULT_SHIM;
  return path;
}

// True if stdbuf's preloaded library can load into the program under test:
// it is of stdbuf's own word size (and not run by an emulator).
static bool stdbuf_applies() {
  return !subject_is_emulated() && elf_class("/usr/bin/stdbuf") == elf_class(subject_path());
}

const std::vector<buffering>& buffering_modes() {
  // A buffer under 128 bytes makes glibc's fwrite hand a whole line to the
  // descriptor at once, so lines still show; at 4096 nothing shows until the
  // buffer fills, and start-up fills none. A program stdbuf cannot preload
  // into gets the same buffering from the shim built for its word size; one
  // under emulation (a foreign program, and no shim of its kind) gets the
  // terminal's own only.
  static const std::vector<buffering> modes = [] {
    std::vector<buffering> all = {
        {"terminal", "", "", true},
        {"stdbuf -o0", "-o0", "unbuffered", true},
        {"stdbuf -oL", "-oL", "line", true},
        {"stdbuf -o16", "-o16", "full:16", true},
        {"stdbuf -o4096", "-o4096", "full:4096", false},
    };
    if (!stdbuf_applies()) {
      for (buffering& mode : all)
        if (!mode.setvbuf.empty()) mode.name = "setvbuf " + mode.setvbuf + " by the shim";
      if (subject_is_emulated() || shim_path().empty()) all.resize(1);
    }
    return all;
  }();
  return modes;
}

subject start_buffered(const buffering& mode, const std::vector<std::string>& args) {
  if (mode.stdbuf.empty()) return start_ready(args);
  std::vector<std::string> options{"-m", std::to_string(own_tid()), "-s",
                                   std::to_string(readiness_signal())};
  options.insert(options.end(), args.begin(), args.end());
  std::vector<std::string> argv{"quarn-exec"};
  argv.insert(argv.end(), options.begin(), options.end());
  subject process;
  if (stdbuf_applies()) {
    std::vector<std::string> wrapped{"stdbuf", mode.stdbuf, subject_path()};
    wrapped.insert(wrapped.end(), options.begin(), options.end());
    process = spawn("/usr/bin/stdbuf", wrapped);
  } else {
    const std::string shim = shim_path(), setting = mode.setvbuf;
    // In the child, just before the exec: the new image inherits both
    // variables, and the shim sets the buffering of every image it loads into.
    process = spawn(subject_path(), argv, [shim, setting] {
      if (setenv("LD_PRELOAD", shim.c_str(), 1) != 0 ||
          setenv("QUARN_SETVBUF", setting.c_str(), 1) != 0)
        _exit(126);
    });
  }
  EXPECT_TRUE(process.wait_ready(soon())) << "no readiness signal";
  return process;
}

std::vector<pid_t> worker_ids(const std::vector<trace_line>& lines) {
  std::vector<pid_t> ids;
  for (const trace_line& line : lines)
    if (line.message == "created") ids.push_back(line.tid);
  return ids;
}

// The workers of process PID in the order they were created, read off
// /proc/PID/task, which lists a process's threads in that order (the main
// thread first, left out here). For a subject whose lines do not show.
static std::vector<pid_t> workers_in_creation_order(pid_t pid) {
  std::vector<pid_t> ids;
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = std::stoi(entry->d_name);
    if (tid != pid) ids.push_back(tid);
  }
  closedir(dir);
  return ids;
}

std::vector<pid_t> started_workers(subject& process, const buffering& mode) {
  return mode.lines_show ? worker_ids(parse_all(start_up_lines(process)))
                         : workers_in_creation_order(process.pid());
}

std::vector<std::string> start_up_lines(subject& process) {
  auto lines = process.read_lines_until(": calling sigsuspend", soon());
  EXPECT_FALSE(lines.empty()) << "no output";
  if (!lines.empty()) {
    EXPECT_NE(lines.back().find("calling sigsuspend"), std::string::npos)
        << "start-up did not complete";
  }
  return lines;
}

std::vector<trace_line> parse_all(const std::vector<std::string>& lines) {
  std::vector<trace_line> parsed;
  for (const std::string& line : lines) {
    auto one = parse_trace_line(line);
    EXPECT_TRUE(one.has_value()) << "not a trace line: [" << line << "]";
    if (one) parsed.push_back(*one);
  }
  return parsed;
}

probe_report find_probe_report(const std::vector<std::string>& lines) {
  probe_report report;
  bool seen_argv = false, seen_blocked = false;
  for (const std::string& line : lines) {
    if (line.rfind("probe argv:", 0) == 0) {
      report.argv = line.substr(11);
      seen_argv = true;
    } else if (line.rfind("probe blocked:", 0) == 0) {
      report.blocked = line.substr(14);
      seen_blocked = true;
    } else if (line.rfind("probe alarm: ", 0) == 0) {
      report.alarm = std::stoll(line.substr(13));
    } else if (line.rfind("probe env:", 0) == 0) {
      report.env = line.substr(10);
    } else if (line.rfind("probe pid: ", 0) == 0) {
      report.pid = std::stoi(line.substr(11));
    }
  }
  EXPECT_TRUE(seen_argv && seen_blocked && report.pid != 0)
      << "the probe did not report";
  return report;
}

int traced_stop(pid_t tid, deadline until) {
  // SIGCHLD, which every stop raises, stays blocked here so that the wait
  // for it can have a deadline.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  for (;;) {
    int status;
    pid_t done = waitpid(tid, &status, WNOHANG | __WALL);
    if (done == tid) return WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
    if (done < 0 || clock::now() >= until) return 0;
    timespec wait{0, 50'000'000};  // a SIGCHLD ends it at once
    (void)sigtimedwait(&child, nullptr, &wait);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace quarn::testing
