// SPDX-License-Identifier: MIT
// What the tests need of the system around the subject: temporary files,
// tools on $PATH, a limit on the number of threads, and the text of the
// failure reports a run leaves on standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace quarn::testing {

// A new empty file under /tmp for a tool's report or a log, removed with
// this object; throws std::runtime_error when none can be made.
struct temporary_file {
  std::string path;
  temporary_file();
  ~temporary_file();
  temporary_file(temporary_file&& other) noexcept : path(std::move(other.path)) {
    other.path.clear();
  }
  temporary_file& operator=(temporary_file&&) = delete;
  // Everything in the file now.
  std::string text() const;
};

// The full path of TOOL found on $PATH, or empty if it is not there.
std::string find_tool(const std::string& tool);

// Status that a hook in the child ends it with when a limit cannot apply.
constexpr int limit_not_applied = 125;

// How a subject can be run under a limit on the number of threads: as the
// unprivileged user nobody when the tests run as root, else as the caller,
// with RLIMIT_NPROC set so that exactly FIT more tasks of that user fit
// when the subject starts.
struct thread_limit {
  uid_t uid;
  gid_t gid;
  bool switch_user;  // true when running as root
  long existing;     // tasks of that user counted before the start
  long limit;        // the RLIMIT_NPROC given to the subject
  // The hook for start(): sets the limit, drops to the user and checks that
  // the user can still run the program; on failure writes why to standard
  // error and ends the child with status limit_not_applied.
  std::function<void()> hook() const;
};

// A thread limit that lets the subject itself and FIT more tasks start.
thread_limit limit_threads(long fit);

// Every task of real user UID visible in /proc, threads included.
long tasks_of_user(uid_t uid);

// The text the C library gives for error number ERROR.
std::string error_text(int error);

// PATH written the long way, as its directory, "/." repeated and its file
// name, at least LENGTH characters long; it names the same file.
std::string long_path(const std::string& path, size_t length);

// One failure report: standard error held exactly one line "LABEL: TEXT".
struct failure_report {
  std::string label;
  std::string text;
};

// The report in ERROR, or nothing if ERROR is not exactly one such line.
std::optional<failure_report> only_report(const std::string& error);

// ERROR without the dynamic loader's notes that a preloaded library of the
// other word size was ignored (an exec target may be 64-bit while the
// program under test is 32-bit, and both see LD_PRELOAD).
std::string without_loader_notes(const std::string& error);

}  // namespace quarn::testing
