// SPDX-License-Identifier: MIT
// quarn-test-tracer: a small ptrace tracer written for the kit's own tests.
// It starts PROGRAM under PTRACE_SEIZE, follows its threads and execs, passes
// on every signal it stops on, writes what it saw as the kit's normalised
// events (one JSON object a line) and ends the way its tracee ended.
// With --attach PID it attaches to the running process PID instead (every
// thread, by PTRACE_SEIZE), says "quarn-test-tracer: attached" on standard
// error, makes the file of --ready-file if given, follows it the same way
// and exits 0 at its end. With --mistake NAME it makes one classic tracer
// (or attacher) mistake instead, so that the tests can show that the kit
// catches each of them.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The faults --mistake can make; none is the correct tracer.
enum class mistake {
  none,
  wait_old_tid,                 // resumes the exec'ing thread's old tid: hangs
  exec_on_old_tid,              // reports the exec on the old tid
  leader_exit_as_process_exit,  // the old main thread's end as the process's
  drop_sibling_exits,           // no thread_exit for the other threads
  swallow_signals,              // resumes signal stops without the signal
  leak_fd,                      // the events file open in the tracee
  block_signal,                 // starts the tracee with SIGWINCH blocked
  reset_signals,                // starts it with no signal blocked or ignored
  crash_new_image,              // SIGSEGV into the first new image, exit 0
  argv0_as_path,                // the new image's argv[0] as the exec's path
  exe_as_path,                  // /proc/PID/exe as the exec's path
  path_as_argv0,                // the new image gets the path as its argv[0]
  signal_itself,                // attached, sends SIGINT to --tid itself
  detach_at_exec,               // attached, detaches at the exec
  never_ready,                  // never attaches, never says it is ready
  crash_at_end,                 // attached, dies by SIGSEGV at the end
  main_exit_as_process_exit,    // the main thread's exit stop as the process's
  raw_exit_status,              // the wait status as the exit status
  wait_idle_siblings,           // holds an exec until every sibling idles
  keep_thread_table,            // keeps the exec's dead threads as threads
};

struct mistake_name {
  std::string_view name;
  mistake value;
};

constexpr mistake_name mistake_names[] = {
    {"wait-old-tid", mistake::wait_old_tid},
    {"exec-on-old-tid", mistake::exec_on_old_tid},
    {"leader-exit-as-process-exit", mistake::leader_exit_as_process_exit},
    {"drop-sibling-exits", mistake::drop_sibling_exits},
    {"swallow-signals", mistake::swallow_signals},
    {"leak-fd", mistake::leak_fd},
    {"block-signal", mistake::block_signal},
    {"reset-signals", mistake::reset_signals},
    {"crash-new-image", mistake::crash_new_image},
    {"argv0-as-path", mistake::argv0_as_path},
    {"exe-as-path", mistake::exe_as_path},
    {"path-as-argv0", mistake::path_as_argv0},
    {"signal-itself", mistake::signal_itself},
    {"detach-at-exec", mistake::detach_at_exec},
    {"never-ready", mistake::never_ready},
    {"crash-at-end", mistake::crash_at_end},
    {"main-exit-as-process-exit", mistake::main_exit_as_process_exit},
    {"raw-exit-status", mistake::raw_exit_status},
    {"wait-idle-siblings", mistake::wait_idle_siblings},
    {"keep-thread-table", mistake::keep_thread_table},
};

// The exit status of a tracer that could not do its work (sysexits' EX_OSERR).
constexpr int status_failed = 71;

// Ends the tracer after a failure it cannot go on from.
[[noreturn]] void fail(const char* what) {
  (void)std::fprintf(stderr, "quarn-test-tracer: %s: %s\n", what,
                     std::strerror(errno));
  std::exit(status_failed);
}

// Ends the tracer after a bad command line, with the usage text.
[[noreturn]] void usage(const char* why) {
  (void)std::fprintf(
      stderr,
      "quarn-test-tracer: %s\n"
      "usage: quarn-test-tracer --events FILE [--mistake NAME] [--] "
      "PROGRAM [ARGS...]\n"
      "       quarn-test-tracer --events FILE --attach PID [--tid TID] "
      "[--ready-file FILE] [--mistake NAME]\nmistakes:",
      why);
  for (const auto& entry : mistake_names) {
    (void)std::fprintf(stderr, " %.*s", static_cast<int>(entry.name.size()),
                       entry.name.data());
  }
  (void)std::fputc('\n', stderr);
  std::exit(2);
}

struct options {
  const char* events = nullptr;
  mistake fault = mistake::none;
  char** program = nullptr;  // PROGRAM and its arguments, null-terminated
  pid_t attach = 0;          // --attach: the process to attach to
  pid_t tid = 0;             // --tid: the thread the kit signals
  const char* ready_file = nullptr;
};

// The number in TEXT, or the usage error.
pid_t id_of(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) usage("a process id that is not one");
  return static_cast<pid_t>(value);
}

// Reads the command line; PROGRAM starts at the first word that is not one
// of the tracer's options, or after "--".
options parse_options(int argc, char** argv) {
  options result;
  int index = 1;
  for (; index < argc; ++index) {
    const std::string_view word = argv[index];
    if (word == "--") {
      ++index;
      break;
    }
    if (word == "--events" || word == "--mistake" || word == "--attach" ||
        word == "--tid" || word == "--ready-file") {
      if (index + 1 >= argc) usage("an option without its argument");
      const char* value = argv[++index];
      if (word == "--events") {
        result.events = value;
        continue;
      }
      if (word == "--attach" || word == "--tid") {
        (word == "--attach" ? result.attach : result.tid) = id_of(value);
        continue;
      }
      if (word == "--ready-file") {
        result.ready_file = value;
        continue;
      }
      bool known = false;
      for (const auto& entry : mistake_names) {
        if (entry.name == value) {
          result.fault = entry.value;
          known = true;
        }
      }
      if (!known) usage("unknown mistake");
      continue;
    }
    if (word.starts_with("--")) usage("unknown option");
    break;
  }
  if (result.events == nullptr) usage("--events FILE is required");
  if (result.attach != 0) {
    if (index < argc) usage("PROGRAM and --attach: give one");
    return result;
  }
  if (index >= argc) usage("PROGRAM is required");
  result.program = argv + index;
  return result;
}

// The events file: each event is written whole, in one call, as it happens,
// so that a tracer killed at a deadline leaves every line it reported.
class event_writer {
 public:
  explicit event_writer(int fd) : fd_(fd) {}

  // Writes one event: {"event":NAME, FIELDS..., "time":T}.
  void write(const char* name, const std::string& fields) const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char time[48];
    (void)std::snprintf(time, sizeof time, "%lld.%09ld",
                        static_cast<long long>(now.tv_sec), now.tv_nsec);
    std::string line = std::string("{\"event\":\"") + name + "\"," + fields +
                       ",\"time\":" + time + "}\n";
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("writing the events file");
      }
      data += written;
      left -= static_cast<size_t>(written);
    }
  }

 private:
  int fd_;
};

// "\"KEY\":VALUE" for a number.
std::string field(const char* key, long value) {
  return std::string("\"") + key + "\":" + std::to_string(value);
}

// "\"KEY\":\"TEXT\"" with TEXT escaped as a JSON string.
std::string text_field(const char* key, const std::string& text) {
  std::string result = std::string("\"") + key + "\":\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      result += '\\';
      result += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\u%04x", c);
      result += escape;
    } else {
      result += static_cast<char>(c);
    }
  }
  return result + "\"";
}

// The target of process PID's /proc/PID/exe: the file it runs, which for a
// script is its interpreter and for a memfd the memfd.
std::string executable_of(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> target(4096);
  const ssize_t length = readlink(link.c_str(), target.data(), target.size());
  if (length < 0) return "";
  return std::string(target.data(), static_cast<size_t>(length));
}

// The whole of the small file PATH under /proc; empty if it cannot be read.
std::string proc_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  close(fd);
  return text;
}

// The first argument of process PID's new image, from /proc/PID/cmdline.
std::string first_argument_of(pid_t pid) {
  return proc_file("/proc/" + std::to_string(pid) + "/cmdline").c_str();
}

// The value of entry TYPE of process PID's auxiliary vector, 0 if none.
unsigned long auxv_value(pid_t pid, unsigned long type) {
  const std::string auxv = proc_file("/proc/" + std::to_string(pid) + "/auxv");
  for (size_t at = 0; at + 2 * sizeof(unsigned long) <= auxv.size();
       at += 2 * sizeof(unsigned long)) {
    unsigned long entry[2];
    std::memcpy(entry, auxv.data() + at, sizeof entry);
    if (entry[0] == type) return entry[1];
  }
  return 0;
}

// The path the exec that made PID's image was given: the string its
// auxiliary vector's AT_EXECFN points at, in the new image's memory. For a
// script that is the script, for /proc/self/fd/N that path, as execve had
// them. Empty if it cannot be read.
std::string exec_path_of(pid_t pid) {
  const unsigned long address = auxv_value(pid, AT_EXECFN);
  const std::string memory_file = "/proc/" + std::to_string(pid) + "/mem";
  const int memory = open(memory_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (address == 0 || memory < 0) {
    if (memory >= 0) close(memory);
    return "";
  }
  std::string path;
  char chunk[256];
  for (;;) {
    const ssize_t got = pread(memory, chunk, sizeof chunk,
                              static_cast<off_t>(address + path.size()));
    if (got <= 0) break;
    const size_t end = strnlen(chunk, static_cast<size_t>(got));
    path.append(chunk, end);
    if (end < static_cast<size_t>(got)) break;
  }
  close(memory);
  return path;
}

// As an emulator or loader that re-issues the exec with the path as argv[0]
// does: points the new image's argv[0] at the AT_EXECFN string, in its exec
// stop. Its stack starts (startstack, /proc/PID/stat's 28th field) at argc,
// argv[0] after it.
void give_path_as_argv0(pid_t pid) {
  const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which may hold blanks: state is 3rd.
  size_t at = stat.rfind(')');
  for (int field = 2; field < 28 && at != std::string::npos; ++field)
    at = stat.find(' ', at + 1);
  if (at == std::string::npos) return;
  const unsigned long start_stack =
      std::strtoul(stat.c_str() + at + 1, nullptr, 10);
  const unsigned long path = auxv_value(pid, AT_EXECFN);
  if (start_stack == 0 || path == 0) return;
  // ptrace takes the address and the word in its pointer arguments.
  void* slot = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      start_stack + sizeof(long));
  void* word =
      reinterpret_cast<void*>(path);  // NOLINT(performance-no-int-to-ptr)
  if (ptrace(PTRACE_POKEDATA, pid, slot, word) != 0) fail("PTRACE_POKEDATA");
}

// The exec's path as the tracer reports it: the one given to execve, or,
// as the mistakes have it, what another source says.
std::string reported_path(mistake fault, pid_t pid) {
  if (fault == mistake::argv0_as_path) return first_argument_of(pid);
  if (fault == mistake::exe_as_path) return executable_of(pid);
  return exec_path_of(pid);
}

// In the child: a seccomp filter that hands every execve and execveat to
// the tracer as a PTRACE_EVENT_SECCOMP stop before the call goes on, the way
// a tracer that wants to see an exec coming, and only that, asks for it.
void stop_at_every_execve() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    _exit(127);
}

// Starts PROGRAM as a child that waits on a pipe until the tracer has seized
// it, then execs; returns its pid. The pipe and (unless the mistake is to leak
// it) the events file are closed at the exec.
pid_t start_tracee(const options& given) {
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) fail("pipe2");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    close(gate[1]);
    char go = 0;
    while (read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    if (given.fault == mistake::reset_signals) {
      // As a tool that sets up the signal state of what it runs afresh.
      for (int sig = 1; sig < NSIG; ++sig) (void)std::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(127);
    }
    if (given.fault == mistake::block_signal) {
      // As perf trace does to its workload.
      sigset_t winch;
      sigemptyset(&winch);
      sigaddset(&winch, SIGWINCH);
      if (sigprocmask(SIG_BLOCK, &winch, nullptr) != 0) _exit(127);
    }
    if (given.fault == mistake::wait_idle_siblings) stop_at_every_execve();
    execvp(given.program[0], given.program);
    (void)std::fprintf(stderr, "quarn-test-tracer: %s: %s\n", given.program[0],
                       std::strerror(errno));
    _exit(127);
  }
  close(gate[0]);
  const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
                       PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL |
                       PTRACE_O_TRACESECCOMP;
  if (ptrace(PTRACE_SEIZE, child, nullptr, options) != 0) fail("PTRACE_SEIZE");
  if (write(gate[1], "g", 1) != 1) fail("writing to the start pipe");
  close(gate[1]);
  return child;
}

// Ends the tracer with the tracee's wait STATUS: the same exit code, or the
// same signal, by default action and without a core file of its own.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // Each step may fail only in ways that leave the exit below to say it.
  const rlimit no_core{0, 0};
  (void)setrlimit(RLIMIT_CORE, &no_core);
  (void)std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)kill(getpid(), sig);
  // Not a signal that ends a process by default: say so in the status.
  std::exit(128 + sig);
}

// Makes the file PATH, empty, to say the attacher is ready.
void make_ready_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail(path);
  close(fd);
}

// The state letter of thread TID of PID in /proc ('Z' for a zombie), 0 if
// it cannot be read.
char state_of(pid_t pid, pid_t tid) {
  const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(tid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Seizes every thread of process PID, looking again until no new one shows
// (the subject is idle, waiting for its master, so a few looks do); returns
// them.
std::vector<pid_t> seize_every_thread(pid_t pid) {
  std::vector<pid_t> seized;
  const long options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
  for (int look = 0; look < 100; ++look) {
    bool more = false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(folder.c_str());
    if (tasks == nullptr) fail(folder.c_str());
    while (const dirent* entry = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atol(entry->d_name));
      if (tid <= 0 || std::find(seized.begin(), seized.end(), tid) != seized.end())
        continue;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, options) != 0) {
        // A thread that has ended (a main thread gone by pthread_exit, a
        // zombie while its process lives on) cannot be traced: passed over.
        if (errno == EPERM && state_of(pid, tid) == 'Z') {
          seized.push_back(tid);
          continue;
        }
        // As strace says it, so that the kit can tell a refusal.
        (void)std::fprintf(stderr, "quarn-test-tracer: attach: ptrace(PTRACE_SEIZE, %d): %s\n",
                           tid, std::strerror(errno));
        std::exit(status_failed);
      }
      seized.push_back(tid);
      more = true;
    }
    closedir(tasks);
    if (!more) return seized;
  }
  return seized;
}

// The tracer proper: the wait loop and what it knows of its tracees.
class tracer {
 public:
  tracer(mistake fault, event_writer& events, pid_t leader)
      : fault_(fault), events_(events), leader_(leader) {
    process_of_[leader] = leader;
  }

  // Attached: the file to make once the subject has moved, for the mistake
  // of signalling it itself (made once the exec or the end has come, so
  // that the kit is sure to see it went on before its own signal).
  void ready_once_moved(const char* path) { ready_once_moved_ = path; }

  // Follows the tracee until its process has ended; returns its wait status.
  int run() {
    for (;;) {
      int status = 0;
      const pid_t tid = waitpid(-1, &status, __WALL);
      if (tid < 0) {
        if (errno == EINTR) continue;
        // No child left that we have not seen end: nothing to wait for.
        if (errno == ECHILD && detached_) std::exit(0);
        if (errno == ECHILD) {
          (void)std::fprintf(stderr,
                             "quarn-test-tracer: the tracee vanished\n");
          std::exit(status_failed);
        }
        fail("waitpid");
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        if (tid == leader_) {
          if (!process_exit_reported_) report_process_exit(status);
          moved();
          return status;
        }
        thread_ended(tid, status);
        continue;
      }
      if (WIFSTOPPED(status)) stopped(tid, status);
    }
  }

 private:
  // A thread other than the subject's leader ended (its own exit, the kill
  // at another thread's exec, or the end of the process), with STATUS; a
  // child process's leader ends its process.
  void thread_ended(pid_t tid, int status) {
    const pid_t pid = process_of(tid);
    process_of_.erase(tid);
    if (pid == tid) {
      write_process_exit(tid, status);
      return;
    }
    if (fault_ == mistake::drop_sibling_exits) return;
    events_.write("thread_exit", field("pid", pid) + "," + field("tid", tid));
  }

  // The leader has been reaped: the process has ended, with STATUS.
  void report_process_exit(int status) {
    process_exit_reported_ = true;
    write_process_exit(leader_, status);
  }

  // Process PID has ended with wait STATUS.
  void write_process_exit(pid_t pid, int status) {
    if (WIFEXITED(status)) {
      // The mistake: the wait status itself, 256 times the exit status.
      const int reported =
          fault_ == mistake::raw_exit_status ? status : WEXITSTATUS(status);
      events_.write("process_exit", field("pid", pid) + "," +
                                        field("status", reported));
    } else {
      events_.write("process_exit", field("pid", pid) + "," +
                                        field("signal", WTERMSIG(status)));
    }
  }

  // Tells the three kinds of stop apart and resumes the thread accordingly.
  void stopped(pid_t tid, int status) {
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_STOP) {
      // A group-stop (a stopping signal) waits for SIGCONT in PTRACE_LISTEN;
      // any other is the new thread's first stop or an interrupt.
      if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN ||
          sig == SIGTTOU) {
        resume(PTRACE_LISTEN, tid, 0);
      } else {
        resume(PTRACE_CONT, tid, 0);
      }
      return;
    }
    if (event != 0) {
      event_stop(tid, event);
      return;
    }
    // A signal-delivery stop: the signal goes on to the thread.
    resume(PTRACE_CONT, tid, fault_ == mistake::swallow_signals ? 0 : sig);
  }

  // A PTRACE_EVENT_* stop of thread TID.
  void event_stop(pid_t tid, int event) {
    unsigned long message = 0;
    if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message) != 0) {
      // Killed in the stop (ESRCH): its end is reported by waitpid.
      if (errno == ESRCH) return;
      fail("PTRACE_GETEVENTMSG");
    }
    const pid_t pid = process_of(tid);
    switch (event) {
      case PTRACE_EVENT_CLONE: {
        const auto child = static_cast<pid_t>(message);
        process_of_[child] = pid;
        events_.write("clone", field("pid", pid) + "," + field("tid", child));
        break;
      }
      case PTRACE_EVENT_FORK:
      case PTRACE_EVENT_VFORK: {
        // A new process, its own; no event (the format has none for it).
        // The mistake: an id the table still holds, a thread that ended at
        // an exec, is taken for that thread of its old process.
        const auto child = static_cast<pid_t>(message);
        if (fault_ != mistake::keep_thread_table || !process_of_.count(child))
          process_of_[child] = child;
        break;
      }
      case PTRACE_EVENT_EXEC:
        exec_let_go_.erase(tid);  // a new image: its own exec to come
        if (exec_stop(tid, static_cast<pid_t>(message))) return;
        // A signal given with the resume of an event stop may be dropped:
        // sent, it is taken at the new image's first instruction.
        if (fault_ == mistake::crash_new_image && ++execs_ == 2 &&
            syscall(SYS_tgkill, tid, tid, SIGSEGV) != 0)
          fail("tgkill");
        break;
      case PTRACE_EVENT_EXIT:
        if (fault_ == mistake::crash_new_image && execs_ >= 2 &&
            tid == leader_)
          leave_dead_tracee(static_cast<int>(message));
        // The mistake: the main thread's own exit(2), as pthread_exit ends
        // it, taken for the process's end, which it is only once no other
        // thread is left. Killed by an exec or a group exit, or ending in
        // exit_group, it is handled as it should be.
        if (fault_ == mistake::main_exit_as_process_exit && tid == leader_ &&
            !process_exit_reported_ && in_exit_call(tid))
          report_process_exit(static_cast<int>(message));
        break;
      case PTRACE_EVENT_SECCOMP:
        if (fault_ == mistake::wait_idle_siblings) wait_until_siblings_idle(tid);
        break;
      default:
        // PTRACE_EVENT_EXIT: the end is reported when the thread is reaped.
        break;
    }
    resume(PTRACE_CONT, tid, 0);
  }

  // As a tool that exits with its own status, and 0 whatever its tracee
  // did: reports the end STATUS the leader's exit stop gives, lets it die,
  // and exits without reaping it, so whoever reaps orphans sees its end.
  [[noreturn]] void leave_dead_tracee(int status) {
    report_process_exit(status);
    resume(PTRACE_DETACH, leader_, 0);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(leader_), &info,
                  WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) fail("waitid");
    }
    std::exit(0);
  }

  // The subject has moved (exec'd or ended): the ready file, if it waits
  // for that.
  void moved() {
    if (ready_once_moved_ != nullptr) make_ready_file(ready_once_moved_);
    ready_once_moved_ = nullptr;
  }

  // The exec stop, reported on the process id whichever thread called execve;
  // FORMER is that thread's id, which no longer exists unless it is TID.
  // True if the stop is left as it is (and the tracee with it).
  bool exec_stop(pid_t tid, pid_t former) {
    moved();
    const std::string path = reported_path(fault_, tid);
    if (fault_ == mistake::path_as_argv0) give_path_as_argv0(tid);
    // The thread that exec'd is gone; the mistake keeps it in the table.
    if (former != tid && fault_ != mistake::keep_thread_table)
      process_of_.erase(former);
    if (fault_ == mistake::leader_exit_as_process_exit && former != tid) {
      events_.write("process_exit",
                    field("pid", tid) + "," + field("status", 0));
    }
    // The process the table gives the exec'ing id: itself, but where the
    // table kept a dead thread whose id a new process got.
    const pid_t process = process_of(tid);
    const pid_t reported = fault_ == mistake::exec_on_old_tid ? former : process;
    events_.write("exec", field("pid", process) + "," + field("tid", reported) +
                              "," + field("former_tid", former) + "," +
                              text_field("path", path));
    if (fault_ == mistake::detach_at_exec) {
      // The new image runs on untraced: nothing of it is reported.
      if (ptrace(PTRACE_DETACH, tid, nullptr, nullptr) != 0) fail("PTRACE_DETACH");
      detached_ = true;
      return true;
    }
    if (fault_ == mistake::wait_old_tid && former != tid) {
      // Resumes the thread that called execve, which is gone (ESRCH,
      // ignored), and waits for it: the new image stays in its exec stop.
      ptrace(PTRACE_CONT, former, nullptr, nullptr);
      return true;
    }
    return false;
  }

  // The mistake: before it lets thread TID's execve go on, waits for each
  // of its siblings in turn, in the order they were made, to be idle, as
  // /proc shows it: asleep in a futex or a signal wait, or stopped. A
  // sibling busy elsewhere (running, in read, nanosleep or flock) never
  // is, and the exec never completes; the kit's deadline ends it.
  void wait_until_siblings_idle(pid_t tid) {
    const pid_t pid = process_of(tid);
    // One exec let go is the one that goes through: a second thread's, in
    // the same image, loses the race to it and is passed on.
    if (!exec_let_go_.insert(pid).second) return;
    for (const auto& [sibling, process] : process_of_) {
      if (process != pid || sibling == tid) continue;
      // Bounded far beyond any run's deadline, which ends it first.
      for (int polls = 0; polls < 600'000 && !idle(pid, sibling); ++polls) {
        const timespec pause{0, 1'000'000};
        (void)nanosleep(&pause, nullptr);
      }
    }
  }

  // True if thread TID, in its exit stop, stopped in exit(2): its own end
  // of itself, not a kill nor exit_group.
  bool in_exit_call(pid_t tid) const {
    const std::string path = "/proc/" + std::to_string(leader_) + "/task/" +
                             std::to_string(tid) + "/syscall";
    return std::atol(proc_file(path).c_str()) == SYS_exit;
  }

  // True if thread TID of PID waits the way an idle thread does, is stopped,
  // or has ended.
  static bool idle(pid_t pid, pid_t tid) {
    const std::string task =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    const std::string stat = proc_file(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 't' || state == 'T')
      return true;
    // The first word of /proc/TID/syscall: the call it waits in.
    const long call = std::atol(proc_file(task + "/syscall").c_str());
    return state == 'S' && (call == SYS_futex || call == SYS_rt_sigsuspend ||
                            call == SYS_pause);
  }


  // The process thread TID belongs to, as its clone said.
  pid_t process_of(pid_t tid) const {
    const auto known = process_of_.find(tid);
    return known == process_of_.end() ? leader_ : known->second;
  }

  // Resumes TID; a thread killed meanwhile (ESRCH) is reported by waitpid.
  static void resume(__ptrace_request request, pid_t tid, int sig) {
    // ptrace takes the signal number in its pointer argument.
    void* data = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<long>(sig));
    if (ptrace(request, tid, nullptr, data) != 0 && errno != ESRCH) {
      fail("resuming a tracee");
    }
  }

  mistake fault_;
  event_writer& events_;
  pid_t leader_;
  const char* ready_once_moved_ = nullptr;
  bool detached_ = false;  // detached on purpose: the loop's end is no failure
  std::map<pid_t, pid_t> process_of_;  // thread id -> process id
  int execs_ = 0;                      // exec stops seen, the start's first
  bool process_exit_reported_ = false;
  std::set<pid_t> exec_let_go_;  // processes with an exec let through
};

// Attach mode: seizes every thread of the running process, says it is
// ready, follows it to its end and exits 0 (its status is its own).
[[noreturn]] void attach_and_follow(const options& given, event_writer& events) {
  if (given.fault == mistake::never_ready) {
    // Neither attaches nor says so; the kit ends it at its deadline.
    for (int second = 0; second < 3600; ++second) sleep(1);
    std::exit(status_failed);
  }
  const std::vector<pid_t> threads = seize_every_thread(given.attach);
  tracer follower(given.fault, events, given.attach);
  (void)std::fprintf(stderr, "quarn-test-tracer: attached to %zu threads\n", threads.size());
  if (given.fault == mistake::signal_itself) {
    // The kit's job, done first: the scenario's thread gets a SIGINT.
    const pid_t tid = given.tid != 0 ? given.tid : given.attach;
    if (syscall(SYS_tgkill, given.attach, tid, SIGINT) != 0) fail("tgkill");
    if (given.ready_file != nullptr) follower.ready_once_moved(given.ready_file);
  } else if (given.ready_file != nullptr) {
    make_ready_file(given.ready_file);
  }
  const int status = follower.run();
  // A crash once the subject has ended, as a tool's own fault would be
  // (a wait status of SIGSEGV alone is a death by it).
  if (given.fault == mistake::crash_at_end) end_as(SIGSEGV);
  (void)status;
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Phase 1: the command line and the events file, which the tracee is not
  // to see (unless leaking it is the mistake).
  const options given = parse_options(argc, argv);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC |
                    (given.fault == mistake::leak_fd ? 0 : O_CLOEXEC);
  const int events_fd = open(given.events, flags, 0644);
  if (events_fd < 0) fail(given.events);
  event_writer events(events_fd);

  if (given.attach != 0) attach_and_follow(given, events);

  // Phase 2: the tracee, seized before it execs PROGRAM.
  const pid_t child = start_tracee(given);

  // Phase 3: follow it to its end, then end the same way.
  tracer follower(given.fault, events, child);
  const int status = follower.run();
  close(events_fd);
  end_as(status);
}
