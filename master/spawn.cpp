// SPDX-License-Identifier: MIT
// Spawning a subject, and its output, readiness, signals and end.
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "proc.h"
#include "readiness.h"

namespace quarn {

namespace {

// Throws a runtime_error naming WHAT and the current errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// Waits until FD is readable or at its end; false at the deadline.
bool wait_readable(int fd, deadline until) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, poll_timeout(until));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready == 0 && clock::now() >= until) return false;
  }
}

// Opens a pseudo-terminal pair in raw mode, so that bytes pass unchanged
// (no "\r\n" for "\n") while the slave side still is a terminal.
void open_terminal(int& master, int& slave) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) fail("posix_openpt");
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0)
    fail("pseudo-terminal setup");
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) fail("open pseudo-terminal");
  termios mode;
  if (tcgetattr(slave, &mode) != 0) fail("tcgetattr");
  cfmakeraw(&mode);
  if (tcsetattr(slave, TCSANOW, &mode) != 0) fail("tcsetattr");
}

// In the child: gives the subject the signal state OPTIONS ask for, on top
// of the clean one a master owes it (every signal at its default action and
// unblocked) whatever the test runner itself was started with. Pending
// signals are sent last, once blocked, so that they wait for the new image.
void set_signals(const start_options& options) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal)
    (void)sigaction(signal, &action, nullptr);  // fails only where not allowed
  action.sa_handler = SIG_IGN;
  for (int signal : options.ignored)
    if (sigaction(signal, &action, nullptr) != 0) _exit(126);
  sigset_t mask;
  sigemptyset(&mask);
  for (const std::vector<int>* list : {&options.blocked, &options.pending})
    for (int signal : *list)
      if (sigaddset(&mask, signal) != 0) _exit(126);
  if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) _exit(126);
  for (int signal : options.pending)
    if (kill(getpid(), signal) != 0) _exit(126);
}

// Opens FILE for writing as the child's side of its output; close-on-exec,
// as every descriptor of the master's is, so that only its copy on 1 stays.
int open_for_output(const char* file) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("open ") + file);
  return fd;
}

// The two sides of a subject's standard output: what the master reads
// (terminal or pipe, else -1), what the child gets as descriptor 1 (-1 for
// none), and the file's path for output_to::file.
struct output_ends {
  int master = -1;
  int child = -1;
  std::string path;
};

// Opens the subject's standard output as OPTIONS describe it.
output_ends open_output(const start_options& options) {
  output_ends ends;
  switch (options.output) {
    case output_to::terminal: open_terminal(ends.master, ends.child); break;
    case output_to::pipe: {
      int pair[2];
      if (pipe2(pair, O_CLOEXEC) != 0) fail("pipe2");
      ends.master = pair[0];
      ends.child = pair[1];
      if (options.pipe_size > 0 &&
          fcntl(ends.child, F_SETPIPE_SZ, options.pipe_size) < 0)
        fail("F_SETPIPE_SZ");
      break;
    }
    case output_to::file: {
      char pattern[] = "/tmp/quarn-output-XXXXXX";
      ends.child = mkostemp(pattern, O_CLOEXEC);
      if (ends.child < 0) fail("mkostemp");
      ends.path = pattern;
      break;
    }
    case output_to::null: ends.child = open_for_output("/dev/null"); break;
    case output_to::full: ends.child = open_for_output("/dev/full"); break;
    case output_to::closed: break;
  }
  if (options.output_nonblocking && ends.child >= 0) {
    int flags = fcntl(ends.child, F_GETFL);
    if (flags < 0 || fcntl(ends.child, F_SETFL, flags | O_NONBLOCK) != 0)
      fail("O_NONBLOCK");
  }
  return ends;
}

// In the child: moves FD onto TARGET; ends the child if that fails.
void move_to(int fd, int target) {
  if (dup2(fd, target) < 0) _exit(126);
}

// What the child does between its start and its exec, made before the start:
// the child of a threaded master, or one that shares its memory, may not
// allocate.
struct child_plan {
  const start_options& options;
  const char* exe;
  char** args;
  char** environment;        // nullptr: the master's own
  int input, output, error;  // to become 0, 1 and 2; -1: closed
};

// In the child: its descriptors and signals, OPTIONS' hook, then the exec.
[[noreturn]] void become_subject(const child_plan& plan) {
  move_to(plan.input, STDIN_FILENO);
  if (plan.output >= 0)
    move_to(plan.output, STDOUT_FILENO);
  else
    close(STDOUT_FILENO);
  if (plan.error >= 0)
    move_to(plan.error, STDERR_FILENO);
  else
    close(STDERR_FILENO);
  set_signals(plan.options);
  // The new pid namespace's own /proc, mounted where nothing outside the
  // child's mount namespace sees it.
  if (plan.options.own_pid_namespace &&
      (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
             nullptr) != 0))
    _exit(126);
  if (plan.options.before_exec) plan.options.before_exec();
  if (plan.environment == nullptr)
    execv(plan.exe, plan.args);
  else
    execve(plan.exe, plan.args, plan.environment);
  _exit(127);
}

// The child's entry on a stack of its own, for clone.
int subject_entry(void* plan) {
  become_subject(*static_cast<const child_plan*>(plan));
}

// Starts the child the way vfork does: in the master's memory, on a stack of
// its own, with the calling thread waiting until it has exec'd or ended.
// Every signal stays blocked until the child has set its own handlers: a
// master's handler must not run in the child, on memory they share. The
// child's pid, or -1 with errno set.
pid_t start_sharing_memory(const child_plan& plan) {
  constexpr size_t stack_size = 256 * 1024;
  void* stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t every, before;
  sigfillset(&every);
  if (const int error = pthread_sigmask(SIG_SETMASK, &every, &before);
      error != 0) {
    (void)munmap(stack, stack_size);
    errno = error;
    return -1;
  }
  pid_t pid =
      clone(subject_entry, static_cast<char*>(stack) + stack_size,
            CLONE_VM | CLONE_VFORK | SIGCHLD |
                (plan.options.own_pid_namespace ? CLONE_NEWPID | CLONE_NEWNS : 0),
            const_cast<child_plan*>(&plan));
  const int error = errno;
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  (void)munmap(stack, stack_size);
  errno = error;
  return pid;
}

}  // namespace

subject spawn(const std::string& exe, const std::vector<std::string>& argv,
              const std::function<void()>& before_exec) {
  start_options clean;
  clean.before_exec = before_exec;
  return spawn(exe, argv, clean);
}

subject spawn(const std::string& exe, const std::vector<std::string>& argv,
              const start_options& options) {
  // The readiness signal must wait in this thread for sigtimedwait.
  sigset_t readiness;
  sigemptyset(&readiness);
  sigaddset(&readiness, readiness_signal());
  if (pthread_sigmask(SIG_BLOCK, &readiness, nullptr) != 0) fail("block");

  output_ends output = open_output(options);
  int error_pipe[2] = {-1, -1};
  if (!options.error_closed && pipe2(error_pipe, O_CLOEXEC) != 0) fail("pipe2");
  int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0) fail("open /dev/null");

  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child's environment, made before the fork: the child of a threaded
  // process may not allocate.
  std::vector<char*> environment;
  if (!options.environment_added.empty()) {
    // The same name: up to and with the '='.
    auto same_name = [](std::string_view entry, std::string_view added) {
      const size_t equals = added.find('=');
      return entry.substr(0, equals + 1) == added.substr(0, equals + 1);
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      bool replaced = false;
      for (const std::string& added : options.environment_added)
        replaced = replaced || same_name(*entry, added);
      if (!replaced) environment.push_back(*entry);
    }
    for (const std::string& added : options.environment_added)
      environment.push_back(const_cast<char*>(added.c_str()));
    environment.push_back(nullptr);
  }

  const child_plan plan{
      .options = options,
      .exe = exe.c_str(),
      .args = args.data(),
      .environment = environment.empty() ? nullptr : environment.data(),
      .input = null_input,
      .output = output.child,
      .error = error_pipe[1]};
  pid_t pid = options.shared_memory ? start_sharing_memory(plan) : fork();
  if (pid < 0) fail(options.shared_memory ? "clone" : "fork");
  if (pid == 0) become_subject(plan);
  if (output.child >= 0) close(output.child);
  if (error_pipe[1] >= 0) close(error_pipe[1]);
  close(null_input);

  subject started;
  started.pid_ = pid;
  started.output_ = output.master;
  started.output_ended_ = output.master < 0;  // nothing to read lines from
  started.output_path_ = output.path;
  started.error_ = error_pipe[0];
  started.pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (started.pidfd_ < 0) fail("pidfd_open");
  return started;
}

subject::subject(subject&& other) noexcept { *this = std::move(other); }

subject& subject::operator=(subject&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    output_ = other.output_;
    error_ = other.error_;
    output_path_ = std::move(other.output_path_);
    other.output_path_.clear();
    output_ended_ = other.output_ended_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    pending_ = std::move(other.pending_);
    other.pid_ = other.pidfd_ = other.output_ = other.error_ = -1;
  }
  return *this;
}

subject::~subject() { release(); }

void subject::release() {
  if (pid_ > 0 && !reaped_) {
    (void)kill(pid_, SIGKILL);
    int status;
    (void)waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  for (int* fd : {&pidfd_, &output_, &error_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!output_path_.empty()) (void)unlink(output_path_.c_str());
  output_path_.clear();
}

void subject::close_output() {
  if (output_ >= 0) close(output_);
  output_ = -1;
  output_ended_ = true;
}

std::string subject::output_file_text() const {
  return output_path_.empty() ? std::string() : read_file(output_path_);
}

bool subject::wait_ready(deadline until) {
  return wait_readiness(pid_, pidfd_, until).has_value();
}

// Reads what standard output has now into pending_, waiting up to UNTIL for
// something to come; false at the deadline or once the output has ended.
bool subject::fill_output(deadline until) {
  if (output_ended_) return false;
  if (!wait_readable(output_, until)) return false;
  char chunk[65536];
  ssize_t n = read(output_, chunk, sizeof chunk);
  if (n > 0) {
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // End of file on a pipe; EIO on a terminal: every holder of its other
  // side has closed it.
  if (n == 0 || errno == EIO)
    output_ended_ = true;
  else if (errno != EINTR && errno != EAGAIN)
    fail("read output");
  return !output_ended_;
}

std::optional<std::string> subject::read_line(deadline until) {
  for (;;) {
    size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (!fill_output(until)) return std::nullopt;
  }
}

std::vector<std::string> subject::read_lines(deadline until) {
  std::vector<std::string> lines;
  while (auto line = read_line(until)) lines.push_back(*line);
  if (output_ended_ && !pending_.empty()) {
    lines.push_back(pending_);
    pending_.clear();
  }
  return lines;
}

std::vector<std::string> subject::read_lines_until(const std::string& suffix,
                                                   deadline until) {
  std::vector<std::string> lines;
  while (auto line = read_line(until)) {
    lines.push_back(*line);
    if (line->size() >= suffix.size() &&
        line->compare(line->size() - suffix.size(), suffix.size(), suffix) == 0)
      break;
  }
  return lines;
}

std::string subject::read_error(deadline until) {
  std::string text;
  if (error_ < 0) return text;  // standard error was closed
  char chunk[4096];
  while (wait_readable(error_, until)) {
    ssize_t n = read(error_, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read error");
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

bool subject::ended() const {
  pollfd entry{pidfd_, POLLIN, 0};
  return poll(&entry, 1, 0) > 0;
}

bool subject::wait_ended(deadline until) const {
  return wait_readable(pidfd_, until);
}

std::optional<int> subject::wait_exit(deadline until) {
  for (;;) {
    if (reaped_) return status_;
    int status;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = status;
      continue;
    }
    if (done < 0 && errno != EINTR) fail("waitpid");
    if (!wait_readable(pidfd_, until)) return std::nullopt;
    // The pidfd says it has ended; the loop reaps it. A readable pidfd that
    // waitpid does not yet agree with would spin, so yield the processor.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      continue;
    }
    sched_yield();
  }
}

void subject::signal_process(int signal) const {
  if (kill(pid_, signal) != 0) fail("kill");
}

void subject::signal_thread(pid_t tid, int signal) const {
  if (syscall(SYS_tgkill, pid_, tid, signal) != 0) fail("tgkill");
}

}  // namespace quarn
