// SPDX-License-Identifier: MIT
// Injected system-call failures: every call a real run makes (start-up with
// workers, a relay, an exec), as strace saw it, failed in turn with the
// errors it can return, at its first and at a later call.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "drive.h"
#include "lines.h"
#include "system.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// The exec target whose only system call is exit_group(42): nothing that is
// done to the program's system calls can reach it.
const std::string& target_path() {
  static const std::string path = QUARN_FAULT_TARGET;
  return path;
}

// Calls per thread, for each system call a run made: name -> tid -> count.
using call_counts = std::map<std::string, std::map<pid_t, long>>;

// Errors each call can return in real use. A call that is not named here
// (one the program or its C library makes in a later version) is tried with
// EPERM and ENOSYS, which any call returns under a seccomp filter or on a
// kernel without it; if that ends wrongly, the call belongs in this table.
const std::map<std::string, std::vector<int>>& plausible_errors() {
  static const std::map<std::string, std::vector<int>> table = {
      {"access", {ENOENT, EACCES}},
      {"alarm", {}},  // cannot fail
      {"arch_prctl", {EINVAL}},
      // brk reports a failure by returning the old break, never an error
      // number; an injected error number would be taken for a new break
      // (and malloc would fault using it). Its real failure is the limit
      // tests' RLIMIT_DATA.
      {"brk", {}},
      {"clone", {EAGAIN, ENOMEM}},
      {"clone3", {EAGAIN, ENOMEM, ENOSYS}},  // ENOSYS: the C library falls back to clone
      {"close", {EINTR, EIO}},
      {"execve", {ENOENT, EACCES, ENOEXEC, ENOMEM, E2BIG}},
      {"fstat", {EIO, EOVERFLOW}},
      {"fstat64", {EIO, EOVERFLOW}},
      {"futex", {EINTR, EAGAIN}},
      {"futex_time64", {EINTR, EAGAIN}},
      {"getpid", {}},  // cannot fail
      {"getrandom", {EAGAIN, EINTR, ENOSYS}},
      {"gettid", {}},  // cannot fail
      {"ioctl", {ENOTTY, EIO}},
      {"_llseek", {ESPIPE, EIO}},
      {"lseek", {ESPIPE, EIO}},
      {"madvise", {ENOMEM, EAGAIN}},
      {"mmap", {ENOMEM, EAGAIN}},
      {"mmap2", {ENOMEM, EAGAIN}},
      {"mprotect", {ENOMEM, EACCES}},
      {"munmap", {ENOMEM}},
      {"newfstatat", {EIO, EOVERFLOW, ENOMEM}},
      {"openat", {ENOENT, EACCES, EMFILE}},
      {"pread64", {EIO, EINTR}},
      {"prlimit64", {EPERM, ENOSYS}},
      {"read", {EIO, EINTR}},
      {"rseq", {ENOSYS, EPERM}},
      {"rt_sigaction", {EINVAL}},
      {"rt_sigprocmask", {EINVAL, EPERM}},  // EPERM: a seccomp filter's answer
      {"rt_sigreturn", {}},  // cannot fail: it only restores the interrupted state
      {"sigreturn", {}},
      {"rt_sigsuspend", {EINTR}},
      {"set_robust_list", {ENOSYS, EINVAL}},
      {"set_thread_area", {ESRCH, EINVAL}},
      {"set_tid_address", {}},  // cannot fail: it returns the thread id
      {"statx", {ENOSYS, EIO}},
      {"tkill", {ESRCH, EAGAIN, EPERM}},
      {"ugetrlimit", {EPERM, ENOSYS}},
      {"uname", {EFAULT}},
      {"write", {EIO, ENOSPC, EAGAIN, EINTR}},
      {"writev", {EIO, ENOSPC, EAGAIN, EINTR}},
  };
  return table;
}

std::vector<int> errors_for(const std::string& call) {
  auto known = plausible_errors().find(call);
  return known != plausible_errors().end() ? known->second : std::vector<int>{EPERM, ENOSYS};
}

// The failure labels a failed CALL may rightly end in: the call the program
// examines, or a thread call the C library builds on it. Any other label
// after a failed CALL is a fault.
std::set<std::string> labels_for(const std::string& call) {
  static const std::map<std::string, std::set<std::string>> table = {
      {"execve", {"execve"}},
      {"tkill", {"tkill"}},
      {"clone", {"pthread_create"}},
      {"clone3", {"pthread_create"}},
      {"mmap", {"pthread_create", "vasprintf"}},  // a thread's stack; malloc's fallback
      {"mmap2", {"pthread_create", "vasprintf"}},
      {"mprotect", {"pthread_create"}},  // a thread's stack made writable
  };
  auto found = table.find(call);
  return found != table.end() ? found->second : std::set<std::string>{};
}

// A run under strace, its log removed with it.
struct traced_run {
  temporary_file log;
  run_result run;
  bool relay_held = false;  // the last worker blocked SIGINT: killed, not relayed
  std::string left_in;      // where a subject still running at the deadline was
};

// Where each thread of PID is and what it has pending, for a hang's report.
std::string thread_states(pid_t pid) {
  std::string states;
  for (pid_t tid : task_ids(pid)) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream wchan(task + "/wchan"), status(task + "/status");
    std::string where, line, state;
    std::getline(wchan, where);
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0 || line.rfind("SigPnd:", 0) == 0 ||
          line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
        state += " " + line;
    states += " {" + std::to_string(tid) + " in " + where + state + "}";
  }
  return states;
}

// The file the program under test is, as /proc/PID/exe names it.
const std::string& program_file() {
  static const std::string file = [] {
    char* real = realpath(subject_path().c_str(), nullptr);
    std::string path = real != nullptr ? real : subject_path();
    free(real);
    return path;
  }();
  return file;
}

// The file process PID runs, from /proc/PID/exe; empty once it has ended.
std::string running_file(pid_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The child of PARENT that runs FILE, waiting for one until PARENT ends or
// the deadline; 0 if none came.
pid_t child_running(pid_t parent, const std::string& file, deadline until) {
  while (clock::now() < until) {
    for (pid_t child : children_of(parent))
      if (running_file(child) == file) return child;
    if (ended(parent)) return 0;
    std::this_thread::sleep_for(2ms);
  }
  return 0;
}

// Starts quarn-exec with WORKERS workers and the readiness signal, exec target
// EXE, under strace -f with the further strace arguments OPTIONS, and drives
// it through the relay RELAY to its end. A subject left running at the
// deadline (strace is killed with it gone, or it is an orphan) is killed.
traced_run under_strace(const std::vector<std::string>& options, operation relay,
                        const std::string& exe, deadline until, int workers = 2) {
  static const std::string strace = find_tool("strace");
  traced_run traced;
  std::vector<std::string> argv{"strace", "-f", "-qq", "-o", traced.log.path};
  argv.insert(argv.end(), options.begin(), options.end());
  for (const std::string& arg :
       command_line({"-c", std::to_string(workers), exe}, readiness::asked, subject_path()))
    argv.push_back(arg);
  subject tracer = spawn(strace, argv);
  // The subject is the child of strace that runs the program, found before
  // it writes a line (with stdout's set-up failed, it writes none). strace
  // forks short-lived children of its own first, and a child that has not
  // yet exec'd still runs strace: each is passed over until one runs the
  // program, strace has ended, or the deadline.
  const pid_t pid = child_running(tracer.pid(), program_file(), until);
  // A worker whose mask the C library failed to set at its start keeps
  // every signal blocked, so a relayed SIGINT would wait there for ever:
  // seen at the wait, the subject is killed instead of relayed to.
  auto relay_reaches = [&traced](pid_t subject, const std::vector<pid_t>& workers) {
    if (workers.empty() || !has_signal(signal_mask(subject, "SigBlk", workers.back()), SIGINT))
      return;
    traced.relay_held = true;
    (void)kill(subject, SIGKILL);
  };
  traced.run = drive(tracer, relay, until, pid, relay_reaches, true);
  if (!traced.run.status) {
    if (traced.run.pid > 0) traced.left_in = thread_states(traced.run.pid);
    std::vector<pid_t> left = children_of(tracer.pid());
    if (traced.run.pid > 0) left.push_back(traced.run.pid);
    for (pid_t pid : left) (void)kill(pid, SIGKILL);
  }
  return traced;
}

// The calls in an strace -f log, counted per thread, up to and including
// the exec of EXE: what quarn-exec itself (its loader included) made.
call_counts calls_in(const std::string& log, const std::string& exe) {
  call_counts counts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t tid = 0;
    std::string rest;
    if (!(fields >> tid)) continue;
    std::getline(fields >> std::ws, rest);
    // Resumed halves, signals and exits are not calls of their own.
    if (rest.rfind("<...", 0) == 0 || rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
      continue;
    size_t open = rest.find('(');
    if (open == std::string::npos || open == 0) continue;
    ++counts[rest.substr(0, open)][tid];
    if (rest.rfind("execve(\"" + exe + "\"", 0) == 0) break;
  }
  return counts;
}

// The most calls any one thread made.
long most_by_one_thread(const std::map<pid_t, long>& threads) {
  long most = 0;
  for (const auto& [tid, count] : threads) most = std::max(most, count);
  return most;
}

// One failure to inject: CALL failing with ERROR at its WHEN-th call in
// every thread that makes that many.
struct injection {
  std::string call;
  int error;
  long when;
  std::string text() const {
    return call + ":error=" + strerrorname_np(error) + ":when=" + std::to_string(when);
  }
};

// How many calls strace failed, from the lines of its log marked INJECTED,
// and in how many threads.
std::pair<long, long> injected_in(const std::string& log) {
  std::istringstream lines(log);
  std::set<pid_t> threads;
  long count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(INJECTED)") == std::string::npos) continue;
    ++count;
    threads.insert(static_cast<pid_t>(std::stol(line)));
  }
  return {count, static_cast<long>(threads.size())};
}

// The discovery run: quarn-exec with two workers, the relay from the main
// thread and the exec in the last worker, every call traced.
call_counts discover_calls() {
  traced_run traced = under_strace({}, operation::relay_main, target_path(), after(20s));
  EXPECT_TRUE(traced.run.status && describe_wait_status(*traced.run.status) == "exit 42")
      << "the discovery run did not reach its exec: " << describe(traced.run)
      << (traced.run.status ? "" : "\n  threads" + traced.left_in);
  if (traced.run.relay_resent) printf("discovery run: the relay was sent twice\n");
  return calls_in(traced.log.text(), target_path());
}

// How the run of INJECTED ended, as one of the named classes, or as a
// fault counted in SEEN. ENDED_IN counts the failures strace made.
std::string classify(const injection& injected, const traced_run& traced, figures& seen,
                     long trial) {
  const run_result& run = traced.run;
  auto [failed, threads] = injected_in(traced.log.text());
  auto note = [&](const std::string& what) {
    seen.example(trial, injected.text() + ": " + what + "; standard error [" +
                            run.error.substr(0, 300) + "]");
  };
  if (traced.relay_held && run.status && describe_wait_status(*run.status) == "signal 9 (SIGKILL)")
    return "worker started with SIGINT blocked, killed";
  if (!run.status) {
    ++seen.hangs;
    note("still running at the deadline after " + std::to_string(run.output.size()) +
         " lines, the last [" + (run.output.empty() ? "" : run.output.back()) + "], threads" +
         traced.left_in);
    return "HANG";
  }
  const std::string ending = describe_wait_status(*run.status);
  bool traced_lines = false;
  for (const std::string& line : run.output) traced_lines = traced_lines || parse_trace_line(line);
  check_lines(run.output, run.pid, start_up_messages(2, target_path()), target_path(), seen,
              trial);
  const std::string error = without_loader_notes(run.error);

  // The program carried on past the failure (or never met it) and exec'd.
  if (ending == "exit 42" && error.empty())
    return failed == 0 ? "not reached, exec'd" : "carried on, exec'd";
  // The labelled report for a call whose failure matters, then the abort.
  if (ending == "signal 6 (SIGABRT)" && error.rfind("The futex facility", 0) != 0) {
    auto report = only_report(error);
    if (report && labels_for(injected.call).count(report->label) != 0 &&
        (report->text == error_text(injected.error) ||
         (report->label == "pthread_create" && report->text == error_text(EAGAIN))))
      return "report \"" + report->label + "\", abort";
    ++seen.wrong;
    note("aborted with the wrong or no report");
    return "WRONG REPORT";
  }
  // A failed handler installation is not examined: the relay's signal then
  // has its default action, which ends the process.
  if (injected.call == "rt_sigaction" && (ending == "signal 2 (SIGINT)" || ending == "signal 10 (SIGUSR1)") &&
      error.empty())
    return "handler not installed, ended by its signal";
  // Endings strace itself brings about. Before the program's main: the
  // loader fails to map, open or set up what the program needs and says so
  // (status 127); the loader's first mmap (its own small heap) is not
  // checked, so a failure there faults in the loader; or the failed call is
  // strace's own exec of the program (strace reports it and exits 1).
  if (!traced_lines && ending == "exit 127" && !error.empty()) return "loader failed before main";
  if (!traced_lines && ending == "signal 11 (SIGSEGV)" && error.empty() && injected.when == 1 &&
      (injected.call == "mmap" || injected.call == "mmap2"))
    return "loader's unchecked first mmap faulted before main";
  if (!traced_lines && ending == "exit 1" && error.rfind("strace: exec: ", 0) == 0)
    return "strace could not exec it";
  // A futex wake cannot fail with EINTR or EAGAIN; given one, the C library
  // stops the process with its own message.
  if (injected.call.rfind("futex", 0) == 0 && ending == "signal 6 (SIGABRT)" &&
      error == "The futex facility returned an unexpected error code.\n")
    return "C library aborted on an impossible futex error";
  seen.count_fault(*run.status);
  note("ended by " + ending + " after " + std::to_string(failed) + " injected failures in " +
       std::to_string(threads) + " threads");
  return "FAULT " + ending;
}

// strace's own words for a call it could not fail, as it wrote them to its
// standard error or log in the run TRACED; empty if it failed every call it
// was asked to.
std::string tamper_failure(const traced_run& traced) {
  for (const std::string& text : {traced.run.error, traced.log.text()}) {
    const size_t at = text.find("unexpectedly got no error");
    if (at == std::string::npos) continue;
    const size_t begin = text.rfind('\n', at), end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos
                                                : end - (begin == std::string::npos ? 0 : begin + 1));
  }
  return "";
}

// How many times a trial strace failed to inject is run before it is
// given up as not injected.
constexpr int tamper_attempts = 3;

// The run ONCE makes, in which strace injects the failure WHAT. A run in
// which strace failed to tamper with the call had nothing injected: it is
// said so and run again, a few times at most; nothing if every one failed.
std::optional<traced_run> run_injected(const std::string& what,
                                       const std::function<traced_run()>& once) {
  std::optional<traced_run> tried;
  for (int attempt = 1; attempt <= tamper_attempts; ++attempt) {
    tried.emplace(once());
    const std::string failed = tamper_failure(*tried);
    if (failed.empty()) return tried;
    printf("  %-40s not injected, attempt %d of %d: [%s]\n", what.c_str(), attempt,
           tamper_attempts, failed.c_str());
  }
  return std::nullopt;
}

// A trial is not injected when strace says, on its standard error or in its
// log, that it could not fail the call; its own other words, the program's
// standard error and a log of injected calls do not make it so.
TEST(Injection, ATrialStraceCouldNotTamperWithIsKnownAsSuch) {
  const std::string refused =
      "strace: Failed to tamper with process 4321: unexpectedly got no error (return value 0, "
      "error 0)";
  struct row {
    const char* name;
    std::string error, log;
    bool refused;
  };
  const row rows[] = {
      {"said on standard error", "first\n" + refused + "\nlast\n", "", true},
      {"said in the log", "", "4321 close(3) = 0\n" + refused + "\n", true},
      {"the program's own report", "vasprintf: Cannot allocate memory\n", "", false},
      {"calls injected", "", "4321 close(3) = -1 EIO (Input/output error) (INJECTED)\n", false},
  };
  for (const row& one : rows) {
    SCOPED_TRACE(one.name);
    traced_run traced;
    traced.run.error = one.error;
    FILE* log = fopen(traced.log.path.c_str(), "w");
    ASSERT_NE(log, nullptr);
    fputs(one.log.c_str(), log);
    fclose(log);
    EXPECT_EQ(tamper_failure(traced), one.refused ? refused : "");
  }
}

// The sweep is shared among this many tests, by call name, so that they run
// side by side.
constexpr int shards = 4;

class Injection : public ::testing::TestWithParam<int> {};

// strace counts when= for each thread on its own: when=N fails the Nth call
// in every thread that makes N of them. So the first call (when=1) fails in
// the main thread and in every worker that makes the call at all, and the
// later call is the last one of the thread that makes the most, which only
// threads as busy reach. The discovery run's per-thread counts give N; the
// log of each trial (strace traces the one call) says how many failures were
// made in how many threads, which a fault example names.
TEST_P(Injection, EveryCallFailsIntoAReportOrCarriesOn) {
  if (find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed; .ci/run installs it";
  const int shard = GetParam();
  const call_counts calls = discover_calls();
  ASSERT_GT(calls.size(), 10u) << "the discovery run saw too few calls";

  std::vector<injection> plan;
  for (const auto& [call, threads] : calls) {
    if (std::hash<std::string>{}(call) % shards != static_cast<size_t>(shard)) continue;
    const long most = most_by_one_thread(threads);
    for (int error : errors_for(call))
      for (long when : std::set<long>{1, most}) plan.push_back({call, error, when});
  }

  std::map<std::string, std::map<std::string, long>> table;  // call -> class -> count
  const std::string name = "injected failures, shard " + std::to_string(shard);
  // Every injection of the plan once, in order.
  run_trials(name, {.least = static_cast<long>(plan.size())}, [&](figures& seen, long trial) {
    const injection& one = plan[static_cast<size_t>(trial)];
    std::optional<traced_run> tried = run_injected(one.text(), [&] {
      return under_strace({"-e", "trace=" + one.call, "-e", "inject=" + one.text()},
                          operation::relay_main, target_path(), after(10s));
    });
    if (!tried) {
      ++seen.endings["(not injected: strace failed to tamper)"];
      ++table[one.call]["not injected: strace failed to tamper"];
      return;
    }
    const traced_run& traced = *tried;
    const std::string ended = classify(one, traced, seen, trial);
    ++seen.endings[ended];
    ++table[one.call][ended];
    if (traced.run.relay_resent) ++seen.endings["(relay sent twice under strace)"];
    printf("  %-40s %s%s\n", one.text().c_str(), ended.c_str(),
           traced.run.relay_resent ? " (relay sent twice)" : "");
  });
  for (const auto& [call, endings] : table) {
    printf("%-16s", call.c_str());
    for (const auto& [ended, count] : endings) printf(" | %s x%ld", ended.c_str(), count);
    printf("\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Shard, Injection, ::testing::Range(0, shards));

// The number, counted in thread TID, of the last call that blocks SIGINT and
// SIGUSR1 before that thread's exec of EXE: trace's block of the handler's
// "exec" line.
long last_block_before_exec(const std::string& log, const std::string& exe, pid_t& tid) {
  std::map<pid_t, long> masks, last_block;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    pid_t who = 0;
    std::string rest;
    if (!(fields >> who)) continue;
    std::getline(fields >> std::ws, rest);
    if (rest.rfind("rt_sigprocmask(", 0) == 0) {
      ++masks[who];
      if (rest.rfind("rt_sigprocmask(SIG_BLOCK, [INT USR1]", 0) == 0) last_block[who] = masks[who];
    }
    if (rest.rfind("execve(\"" + exe + "\"", 0) == 0 && last_block.count(who) != 0) {
      tid = who;
      return last_block[who];
    }
  }
  return 0;
}

// When trace's block of SIGINT and SIGUSR1 fails inside the exec handler,
// the mask it then restores must be the one the thread had: the new image
// still starts with SIGINT blocked (and SIGUSR1 too on the nested relay).
TEST(Injection, AFailedBlockInTraceRestoresTheMaskItHad) {
  if (find_tool("strace").empty()) GTEST_SKIP() << "strace is not installed; .ci/run installs it";
  // strace fails the Nth call in every thread: with one worker, the main
  // thread's Nth call for the worker's N is one that no longer matters.
  struct row {
    const char* name;
    operation relay;
    int workers;
    const char* blocked;
  };
  for (row one : {row{"SIGINT to the main thread", operation::interrupt_main, 2, " 2"},
                  row{"SIGUSR1 to the last worker", operation::relay_last_worker, 1, " 2 10"}}) {
    SCOPED_TRACE(one.name);
    traced_run found = under_strace({}, one.relay, probe_path(), after(20s), one.workers);
    pid_t tid = 0;
    const long when = last_block_before_exec(found.log.text(), probe_path(), tid);
    ASSERT_GT(when, 0) << "no block of SIGINT and SIGUSR1 before the exec";
    const std::string inject =
        "inject=rt_sigprocmask:error=EPERM:when=" + std::to_string(when);
    std::optional<traced_run> tried = run_injected(inject, [&] {
      return under_strace({"-e", "trace=rt_sigprocmask", "-e", inject}, one.relay, probe_path(),
                          after(20s), one.workers);
    });
    ASSERT_TRUE(tried) << "strace failed to tamper with the call in every attempt";
    const traced_run& traced = *tried;
    ASSERT_TRUE(traced.run.status) << "still running at the deadline";
    EXPECT_EQ(describe_wait_status(*traced.run.status), "exit 42") << traced.run.error;
    EXPECT_GE(injected_in(traced.log.text()).first, 1) << "strace failed no call";
    probe_report report = find_probe_report(traced.run.output);
    printf("%s, %s in thread %d of the discovery run: the new image blocks [%s]\n", one.name,
           inject.c_str(), static_cast<int>(tid), report.blocked.c_str());
    EXPECT_EQ(report.blocked, one.blocked) << "the mask restored was not the one saved";
  }
}

}  // namespace
}  // namespace quarn::testing
