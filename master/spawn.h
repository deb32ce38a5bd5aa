// SPDX-License-Identifier: MIT
// Starting a subject as a master starts it: standard output on a
// pseudo-terminal and standard error on a pipe (or in the state another
// master would give it: signals blocked, ignored or pending, output on a
// pipe, a file, /dev/null, /dev/full or closed); then reading its lines,
// taking its readiness signal, signalling it and reaping it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"

namespace quarn {

// Where a subject's standard output goes.
enum class output_to {
  terminal,  // a new pseudo-terminal in raw mode (line-buffered stdout)
  pipe,      // a pipe whose read end the master holds (fully buffered stdout)
  file,      // a new temporary file, read back with output_file_text()
  null,      // /dev/null
  full,      // /dev/full: every write fails with ENOSPC
  closed,    // no descriptor 1 at all: every write fails with EBADF
};

// How to start a subject. The defaults are the clean start every test gets;
// the rest reproduce what other masters and shells hand their children.
struct start_options {
  output_to output = output_to::terminal;
  // O_NONBLOCK on the subject's side of a terminal or pipe: a write to a
  // full one fails with EAGAIN instead of waiting.
  bool output_nonblocking = false;
  // For output_to::pipe: the pipe's capacity in bytes (F_SETPIPE_SZ, at
  // least a page), 0 for the system's default.
  int pipe_size = 0;
  // Standard error closed instead of on a pipe; read_error() returns "".
  bool error_closed = false;
  // Signals set to SIG_IGN, and signals in the blocked mask, at the exec.
  std::vector<int> ignored = {};
  std::vector<int> blocked = {};
  // Signals pending at the exec: blocked (added to BLOCKED) and sent to the
  // child itself just before it, so that they survive into the new image.
  std::vector<int> pending = {};
  // NAME=VALUE entries added to the calling process's environment for the
  // child (an entry of the same name is replaced).
  std::vector<std::string> environment_added = {};
  // Runs in the child just before the exec, after everything above.
  std::function<void()> before_exec = {};
  // The child shares the master's memory until its exec, and the master's
  // calling thread waits for that exec (vfork's way): no copy of the
  // master's memory is made, so the start costs the same however much of
  // it the master uses. Only for a BEFORE_EXEC that makes system calls and
  // writes no memory (no setenv, no allocation).
  bool shared_memory = false;
  // The child is the first process (pid 1) of a new pid namespace, with a
  // mount namespace of its own whose /proc is that pid namespace's, so that
  // /proc/self/task names its own ids. Needs CAP_SYS_ADMIN; only with
  // SHARED_MEMORY.
  bool own_pid_namespace = false;
};

// A running subject. Owns the process: when destroyed, a subject that has not
// been reaped is killed with SIGKILL and reaped, and its descriptors closed.
class subject {
 public:
  subject() = default;
  subject(const subject&) = delete;
  subject& operator=(const subject&) = delete;
  subject(subject&& other) noexcept;
  subject& operator=(subject&& other) noexcept;
  ~subject();

  pid_t pid() const { return pid_; }

  // A pidfd of the process, readable once it has ended (poll it to wait
  // for its end without reaping it).
  int pidfd() const { return pidfd_; }

  // True once the process has ended; it is not reaped, so its pid and its
  // process group stay.
  bool ended() const;

  // Waits until the process has ended, not reaping it; false at UNTIL.
  bool wait_ended(deadline until) const;

  // Waits for the readiness signal sent by this subject's process to the
  // calling thread; other senders' signals are dropped. True if it came;
  // false at the deadline, or as soon as the subject has ended without it.
  bool wait_ready(deadline until);

  // The next whole line of standard output (without its newline), or nothing
  // at the deadline or at the end of the output. The end is the terminal's
  // hang-up, or a pipe's end of file once every writer has closed it; output
  // that is not a terminal or a pipe has no lines to read here.
  std::optional<std::string> read_line(deadline until);

  // Every line of standard output up to its end (the subject and all its
  // images have closed the terminal) or the deadline; a last line without a
  // newline is included as it is.
  std::vector<std::string> read_lines(deadline until);

  // Lines of standard output until one whose text ends with SUFFIX, which is
  // the last one returned; the lines so far if the output ends or time is up.
  std::vector<std::string> read_lines_until(const std::string& suffix,
                                            deadline until);

  // All of standard error up to its end or the deadline.
  std::string read_error(deadline until);

  // Closes the master's end of the subject's standard output (terminal or
  // pipe), so that its next write there fails: EPIPE and SIGPIPE on a pipe.
  void close_output();

  // The path of the file that holds standard output with output_to::file,
  // else empty; the file is removed with this object.
  const std::string& output_path() const { return output_path_; }

  // Everything in that file now (call it after the exit for all of it).
  std::string output_file_text() const;

  // Waits for the process to end and reaps it: its wait status, or nothing
  // if it still runs at the deadline. Once reaped, the same status again.
  std::optional<int> wait_exit(deadline until);

  // Sends SIGNAL to the whole process (kill) or to one of its threads (tgkill).
  void signal_process(int signal) const;
  void signal_thread(pid_t tid, int signal) const;

 private:
  friend subject spawn(const std::string& exe,
                       const std::vector<std::string>& argv,
                       const start_options& options);
  bool fill_output(deadline until);
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;  // terminal master or pipe read end: the subject's stdout
  int error_ = -1;   // read end of the pipe on the subject's standard error
  std::string output_path_;  // the output file, removed on release
  bool output_ended_ = false;
  bool reaped_ = false;
  int status_ = 0;       // the wait status, once reaped
  std::string pending_;  // output read but not yet returned as lines
};

// Starts EXE with the argument vector ARGV (ARGV[0] included) and the
// calling process's environment, with an empty signal mask and every signal
// at its default action; standard input is /dev/null, standard output a new
// pseudo-terminal in raw mode, standard error a pipe. BEFORE_EXEC, if given,
// runs in the child just before the exec. Throws std::runtime_error when the
// subject cannot be started.
subject spawn(const std::string& exe, const std::vector<std::string>& argv,
              const std::function<void()>& before_exec = {});

// Starts EXE with ARGV and the calling process's environment in the state
// OPTIONS describe: every signal at its default action and unblocked except
// those OPTIONS name, standard input /dev/null. Throws std::runtime_error when
// the subject cannot be started.
subject spawn(const std::string& exe, const std::vector<std::string>& argv,
              const start_options& options);

}  // namespace quarn
