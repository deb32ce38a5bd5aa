// SPDX-License-Identifier: MIT
// The start-up sequence, the readiness signal, the two signal operations,
// the alarm and the worker threads, seen from the master's side.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "lines.h"

namespace quarn::testing {
namespace {

// The signal numbers of MASK below 32, as the probe lists them (" 2 10").
std::string listed(std::initializer_list<int> signals) {
  std::string text;
  for (int signal : signals) {
    text += ' ';
    text += std::to_string(signal);
  }
  return text;
}

TEST(StartUp, TraceSequenceFromMainThreadAndWorkers) {
  const int master = own_tid();
  const int signal = readiness_signal();
  subject process = start({"-c", "2", "-t", "0", "/bin/true"}, {readiness::awaited});
  auto lines = parse_all(start_up_lines(process));
  ASSERT_EQ(lines.size(), 10u);
  const pid_t pid = process.pid();
  const std::vector<std::string> main_messages = {
      "nr_threads = 2", "master pid = " + std::to_string(master),
      "master sig = " + std::to_string(signal), "timeout = 0",
      "exec exe = /bin/true", "creating 2 threads"};
  for (size_t i = 0; i < main_messages.size(); ++i) {
    EXPECT_EQ(lines[i].message, main_messages[i]);
    EXPECT_EQ(lines[i].tid, pid);
  }
  for (size_t i : {6u, 7u}) {
    EXPECT_EQ(lines[i].message, "created");
    EXPECT_EQ(lines[i].pid, pid);
    EXPECT_NE(lines[i].tid, pid);
  }
  EXPECT_NE(lines[6].tid, lines[7].tid);
  EXPECT_EQ(lines[8].message, "send sig " + std::to_string(signal) +
                                  " to pid " + std::to_string(master));
  EXPECT_EQ(lines[9].message, "calling sigsuspend");
  EXPECT_EQ(lines[9].tid, pid);
  for (const trace_line& line : lines) EXPECT_EQ(line.pid, pid);
}

TEST(StartUp, DefaultReadinessSignalIsRefusedSilently) {
  subject process = start({"/bin/true"});
  auto lines = parse_all(start_up_lines(process));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5].message, "creating 0 threads");
  EXPECT_EQ(lines[6].message, "send sig 0 to pid 0");
  EXPECT_EQ(lines[7].message, "calling sigsuspend");
  EXPECT_EQ(process.wait_exit(after(0ms)), std::nullopt) << "still waiting";
  EXPECT_EQ(process.read_error(after(0ms)), "");
}

TEST(StartUp, ReadinessSignalIsDirectedAtTheMastersThread) {
  subject process = start({"/bin/true"}, {readiness::asked});
  start_up_lines(process);  // the signal is sent before the last line
  // Pending for this thread alone, not for the process as a whole.
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_TRUE(sigismember(&pending, readiness_signal()));
  EXPECT_TRUE(has_signal(signal_mask(getpid(), "SigPnd", own_tid()),
                         readiness_signal()));
  EXPECT_FALSE(has_signal(signal_mask(getpid(), "ShdPnd"), readiness_signal()));
  EXPECT_TRUE(process.wait_ready(soon())) << "sent by the subject's process";
}

TEST(StartUp, ReadinessReachesAMasterThreadThatIsNotItsMainOne) {
  // A master may wait for readiness in a thread of its own (a debugger's
  // event thread, a helper thread of a script): the signal goes to that
  // thread, whose id is not the id of any process.
  struct seen {
    pid_t helper = 0;
    bool pending_there = false;
    bool ready = false;
    std::vector<std::string> lines;
  } result;
  std::thread helper([&result] {
    result.helper = own_tid();
    // The readiness options name the calling thread: this helper.
    subject process = start({"/bin/true"}, {readiness::asked});
    result.lines = start_up_lines(process);  // sent before the last line
    result.pending_there = has_signal(
        signal_mask(getpid(), "SigPnd", result.helper), readiness_signal());
    result.ready = process.wait_ready(soon());  // blocked here by start
  });
  helper.join();
  ASSERT_NE(result.helper, getpid()) << "the helper is not the main thread";
  EXPECT_TRUE(result.pending_there) << "not pending for thread " << result.helper;
  EXPECT_TRUE(result.ready) << "no readiness signal from the subject in thread "
                            << result.helper << "; it wrote:\n"
                            << ::testing::PrintToString(result.lines);
}

// True once the main thread of PID sleeps in its sigsuspend and WORKERS more
// threads in their futex wait: the masks /proc then shows are those they
// wait with, not a trace line's, whose write holds the operations off. False
// if that is not so by UNTIL.
bool all_waiting(pid_t pid, size_t workers, deadline until) {
  for (int look = 0; look < 100000 && clock::now() < until; ++look) {
    size_t parked = 0;
    bool main_waits = false;
    for (const thread_state& t : thread_states(pid)) {
      if (t.state.rfind("S", 0) != 0) continue;
      if (t.tid == pid) main_waits = t.wchan == "sigsuspend";
      else parked += t.wchan.find("futex") != std::string::npos;
    }
    if (main_waits && parked == workers) return true;
    usleep(1000);
  }
  return false;
}

TEST(StartUp, HandlersCaughtAndOperationsUnblocked) {
  QUARN_SKIP_IF_EMULATED("the signal masks in /proc/PID/task/TID/status");
  subject process = start({"-c", "2", "/bin/true"}, {readiness::awaited});
  auto lines = parse_all(start_up_lines(process));
  std::vector<pid_t> threads = workers_in(lines);
  // The last line comes just before the wait: the masks are read once every
  // thread sleeps where it waits, or as they are at the deadline.
  all_waiting(process.pid(), threads.size(), soon());
  threads.push_back(0);  // and the main thread
  for (pid_t tid : threads) {
    SCOPED_TRACE(tid);
    std::uint64_t caught = signal_mask(process.pid(), "SigCgt", tid);
    std::uint64_t blocked = signal_mask(process.pid(), "SigBlk", tid);
    EXPECT_TRUE(has_signal(caught, SIGINT));
    EXPECT_TRUE(has_signal(caught, SIGUSR1));
    EXPECT_FALSE(has_signal(caught, SIGALRM)) << "left at its inherited action";
    EXPECT_FALSE(has_signal(caught, SIGQUIT));
    EXPECT_FALSE(has_signal(blocked, SIGINT));
    EXPECT_FALSE(has_signal(blocked, SIGUSR1));
  }
}

TEST(ExecOnInterrupt, MainThreadExecsKeepingPidWithInterruptBlocked) {
  struct row {
    std::vector<std::string> args;
    std::string exe;   // what the "exec" line names
    std::string argv;  // what the new image was given
  };
  const std::string probe = probe_path();
  const std::vector<row> cases = {
      {{probe, "x"}, probe, " [" + probe + "] [x]"},
      {{"-e", probe, "named", "y"}, probe, " [named] [y]"},
  };
  for (const row& one : cases) {
    SCOPED_TRACE(::testing::PrintToString(one.args));
    subject process = start(one.args, {readiness::awaited});
    start_up_lines(process);
    process.signal_process(SIGINT);
    auto output = process.read_lines(soon());
    ASSERT_FALSE(output.empty());
    auto exec_line = parse_trace_line(output[0]);
    ASSERT_TRUE(exec_line.has_value()) << output[0];
    EXPECT_EQ(exec_line->message, "exec " + one.exe);
    EXPECT_EQ(exec_line->tid, process.pid()) << "no workers: the main thread";
    probe_report report = find_probe_report(output);
    EXPECT_EQ(report.pid, process.pid());
    EXPECT_EQ(report.argv, one.argv);
    EXPECT_EQ(report.blocked, listed({SIGINT}));
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

// The items of a probe line " [A] [B]", sorted; the line itself, whole, if
// it is not of that form.
std::vector<std::string> sorted_items(const std::string& line) {
  if (line.size() < 3 || line.compare(0, 2, " [") != 0 || line.back() != ']') return {line};
  std::vector<std::string> items;
  const std::string inner = line.substr(2, line.size() - 3);
  for (size_t at = 0;;) {
    const size_t end = inner.find("] [", at);
    items.push_back(inner.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 3;
  }
  std::sort(items.begin(), items.end());
  return items;
}

TEST(ExecOnInterrupt, NewImageGetsTheEnvironmentFromMainThreadAndWorker) {
  const std::string probe = probe_path();
  for (bool by_worker : {false, true}) {
    SCOPED_TRACE(by_worker ? "exec by the worker" : "exec by the main thread");
    // In the child: the variables the new image must see.
    auto variables = [] {
      if (setenv("QUARN_PROBE_MARK", "a b=c", 1) != 0 || setenv("QUARN_PROBE_EMPTY", "", 1) != 0)
        _exit(126);
    };
    subject process = start({"-c", "1", probe},
                            {.ready = readiness::asked, .state = {.before_exec = variables}});
    ASSERT_TRUE(process.wait_ready(soon())) << "no readiness signal";
    std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
    ASSERT_EQ(workers.size(), 1u);
    const pid_t taker = by_worker ? workers[0] : process.pid();
    process.signal_thread(taker, SIGINT);
    auto output = process.read_lines(soon());
    ASSERT_FALSE(output.empty());
    auto exec_line = parse_trace_line(output[0]);
    ASSERT_TRUE(exec_line.has_value()) << output[0];
    EXPECT_EQ(exec_line->tid, taker);
    // In any order: qemu-user hands the guest its environment in an order
    // of its own.
    EXPECT_EQ(sorted_items(find_probe_report(output).env),
              sorted_items(" [QUARN_PROBE_MARK=a b=c] [QUARN_PROBE_EMPTY=]"));
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

TEST(Relay, WithoutWorkersTkillFailsAndAborts) {
  subject process = start({"/bin/true"}, {readiness::awaited});
  start_up_lines(process);
  process.signal_process(SIGUSR1);
  auto lines = parse_all(process.read_lines(soon()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "random 0");
  EXPECT_EQ(lines[0].tid, process.pid());
  EXPECT_EQ(process.read_error(soon()), "tkill: Invalid argument\n");
  auto status = process.wait_exit(soon());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_wait_status(*status), "signal 6 (SIGABRT)");
}

// Where a SIGUSR1 is sent, for the relay cases.
enum class target { process, main_thread, last_worker };

TEST(Relay, LastWorkerExecsWhereverTheRelayIsTaken) {
  for (target where : {target::process, target::main_thread, target::last_worker}) {
    SCOPED_TRACE(static_cast<int>(where));
    subject process = start({"-c", "3", probe_path(), "relayed"}, {readiness::awaited});
    std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
    ASSERT_EQ(workers.size(), 3u);
    const pid_t last = workers.back();
    if (where == target::process) process.signal_process(SIGUSR1);
    if (where == target::main_thread) process.signal_thread(process.pid(), SIGUSR1);
    if (where == target::last_worker) process.signal_thread(last, SIGUSR1);

    auto output = process.read_lines(soon());
    std::optional<trace_line> random_line, exec_line;
    for (const std::string& text : output)
      if (auto line = parse_trace_line(text)) {
        if (line->message.rfind("random ", 0) == 0) random_line = line;
        if (line->message.rfind("exec ", 0) == 0) exec_line = line;
      }
    ASSERT_TRUE(random_line && exec_line);
    EXPECT_EQ(random_line->message, "random " + std::to_string(last));
    if (where == target::main_thread) {
      EXPECT_EQ(random_line->tid, process.pid());
    }
    if (where == target::last_worker) {
      EXPECT_EQ(random_line->tid, last);
    }
    EXPECT_EQ(exec_line->message, "exec " + probe_path());
    EXPECT_EQ(exec_line->tid, last) << "the last worker issues the exec";

    probe_report report = find_probe_report(output);
    EXPECT_EQ(report.pid, process.pid());
    EXPECT_EQ(report.argv, " [" + probe_path() + "] [relayed]");
    // Taken by the target itself, the exec is nested in the relay handler.
    if (random_line->tid == last) {
      EXPECT_EQ(report.blocked, listed({SIGINT, SIGUSR1}));
    } else {
      EXPECT_EQ(report.blocked, listed({SIGINT}));
    }
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

TEST(ExecOnInterrupt, AnyWorkerThatTakesInterruptExecs) {
  for (size_t which : {0u, 1u, 2u}) {
    SCOPED_TRACE(which);
    subject process = start({"-c", "3", probe_path()}, {readiness::awaited});
    std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
    ASSERT_EQ(workers.size(), 3u);
    process.signal_thread(workers[which], SIGINT);
    auto output = process.read_lines(soon());
    auto exec_line = parse_trace_line(output.at(0));
    ASSERT_TRUE(exec_line.has_value());
    EXPECT_EQ(exec_line->message, "exec " + probe_path());
    EXPECT_EQ(exec_line->tid, workers[which]);
    probe_report report = find_probe_report(output);
    EXPECT_EQ(report.pid, process.pid());
    EXPECT_EQ(report.blocked, listed({SIGINT}));
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

// Files that exist but cannot be executed, made for the exec failure cases.
class ExecFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarn-exec-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    not_executable_ = dir_ + "/not-executable";
    not_a_program_ = dir_ + "/not-a-program";
    write_file(not_executable_, "#!/bin/sh\nexit 0\n", 0644);
    write_file(not_a_program_, "\x01\x02 this is no program\n", 0755);
  }
  void TearDown() override {
    unlink(not_executable_.c_str());
    unlink(not_a_program_.c_str());
    rmdir(dir_.c_str());
  }
  static void write_file(const std::string& path, const char* text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string dir_, not_executable_, not_a_program_;
};

TEST_F(ExecFailure, ReportsExecveAndAbortsInMainThreadAndNestedInRelay) {
  struct row {
    std::string exe;
    std::string text;
  };
  const std::vector<row> cases = {
      {"/nonexistent/quarn-exec-test", "No such file or directory"},
      {not_executable_, "Permission denied"},
      {not_a_program_, "Exec format error"},
      {std::string(5000, '/') + "x", "File name too long"},
  };
  for (const row& one : cases) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(one.text + (nested ? ", nested in the relay" : ", main thread"));
      subject process = start({"-c", nested ? "2" : "0", one.exe}, {readiness::awaited});
      std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
      // The deepest stack: the last worker takes the relay, and the exec and
      // its failure report run nested in it on the 16384-byte stack.
      if (nested) process.signal_thread(workers.back(), SIGUSR1);
      else process.signal_process(SIGINT);
      auto lines = parse_all(process.read_lines(soon()));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().message, "exec " + one.exe);
      EXPECT_EQ(lines.back().tid, nested ? workers.back() : process.pid());
      EXPECT_EQ(process.read_error(soon()), "execve: " + one.text + "\n");
      auto status = process.wait_exit(soon());
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(describe_wait_status(*status), "signal 6 (SIGABRT)");
    }
  }
}

TEST(Alarm, EndsTheProcessAndSurvivesTheExec) {
  // No signal: the program itself is ended by the alarm.
  subject alone = start({"-t", "1", "/bin/true"});
  start_up_lines(alone);
  auto status = alone.wait_exit(soon());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_wait_status(*status), "signal 14 (SIGALRM)");

  // After an exec, the alarm ends the image that replaced the program.
  subject replaced = start({"-t", "1", probe_path(), "--wait"}, {readiness::awaited});
  start_up_lines(replaced);
  replaced.signal_process(SIGINT);
  EXPECT_EQ(find_probe_report(lines_until_probe(replaced, soon())).pid, replaced.pid());
  status = replaced.wait_exit(soon());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_wait_status(*status), "signal 14 (SIGALRM)");
}

TEST(Alarm, TimeoutIsAnUnsignedCountCarriedOverTheExec) {
  // What is left of the alarm when the new image starts, as it sees it. A
  // negative TIMEOUT is a count of seconds too large to ever come, on a
  // 32-bit build as well; beyond 32 bits it is clamped first.
  struct row {
    std::string timeout;
    long long least, most;
  };
  const std::vector<row> cases = {
      {"0", 0, 0},
      {"600", 590, 600},
      {"99999999999", 2147483600LL, 2147483647LL},
      {"-1", 4294967200LL, 4294967295LL},
      {"-2147483648", 2147483600LL, 2147483648LL},
  };
  for (const row& one : cases) {
    SCOPED_TRACE(one.timeout);
    subject process = start({"-t", one.timeout, probe_path()}, {readiness::awaited});
    start_up_lines(process);
    process.signal_process(SIGINT);
    probe_report report = find_probe_report(process.read_lines(soon()));
    EXPECT_GE(report.alarm, one.least);
    EXPECT_LE(report.alarm, one.most);
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  }
}

TEST(Alarm, ReExecWithZeroTimeoutCancelsIt) {
  // The new image asks for readiness too.
  std::vector<std::string> args{"-t", "1", subject_path(), "-t", "0"};
  for (const std::string& option : readiness_options()) args.push_back(option);
  args.push_back("/bin/true");
  subject process = start(args, {readiness::awaited});
  // The alarm is armed before the workers are made, so before the readiness
  // signal: from here on it is due within a second, however slow the start.
  const auto armed = clock::now();
  start_up_lines(process);
  process.signal_process(SIGINT);
  ASSERT_TRUE(process.wait_ready(soon())) << "the new image is ready";
  auto lines = parse_all(start_up_lines(process));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "exec " + subject_path());
  // Past the time the first alarm was due, the new image is still waiting.
  auto ended = process.wait_exit(armed + 2500ms);
  EXPECT_EQ(ended, std::nullopt) << "ended by " << describe_wait_status(ended.value_or(0))
                                 << "; standard error [" << process.read_error(after(0ms)) << "]";
}

TEST(Workers, CountThreadsInCreationOrder) {
  for (int count : {0, -2, 1, 3, 50}) {
    SCOPED_TRACE(count);
    subject process = start({"-c", std::to_string(count), "/bin/true"}, {readiness::awaited});
    auto lines = parse_all(start_up_lines(process));
    std::vector<pid_t> workers = workers_in(lines);
    EXPECT_EQ(lines.at(5).message, "creating " + std::to_string(count) + " threads");
    ASSERT_EQ(workers.size(), static_cast<size_t>(std::max(count, 0)));
    std::set<pid_t> distinct(workers.begin(), workers.end());
    EXPECT_EQ(distinct.size(), workers.size());
    // The process holds exactly the main thread and these workers. (Not
    // under emulation: /proc/PID/task there lists qemu's own threads too.)
    std::vector<pid_t> expected = workers;
    expected.push_back(process.pid());
    std::sort(expected.begin(), expected.end());
    if (!subject_is_emulated()) {
      EXPECT_EQ(task_ids(process.pid()), expected);
    }
    // The relay goes to the last one created.
    if (count > 0) {
      process.signal_process(SIGUSR1);
      auto rest = process.read_lines_until(" random " + std::to_string(workers.back()),
                                           soon());
      // The ending must be this exact line (not just a prefix of a longer id).
      ASSERT_FALSE(rest.empty());
      auto random_line = parse_trace_line(rest.back());
      ASSERT_TRUE(random_line.has_value());
      EXPECT_EQ(random_line->message, "random " + std::to_string(workers.back()));
    }
  }
}

// The address range [start, end) of a /proc/PID/maps line, and its mode.
struct mapping {
  unsigned long start, end;
  std::string mode;
};
std::vector<mapping> parse_maps(const std::vector<std::string>& lines) {
  std::vector<mapping> maps;
  for (const std::string& line : lines) {
    mapping one{};
    char mode[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &one.start, &one.end, mode) == 3) {
      one.mode = mode;
      maps.push_back(one);
    }
  }
  return maps;
}

// The stack pointer of thread TID, blocked in a system call, from
// /proc/PID/task/TID/syscall ("NR ARGS... SP PC").
unsigned long stack_pointer(pid_t pid, pid_t tid) {
  // A worker that has just passed the start barrier may still be on its way
  // to the lock: the file says "running" until it blocks, so look again.
  const deadline until = soon();
  for (;;) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" +
                       std::to_string(tid) + "/syscall");
    std::vector<std::string> fields;
    for (std::string field; file >> field;) fields.push_back(field);
    if (fields.size() >= 3) return std::stoul(fields[fields.size() - 2], nullptr, 16);
    if (clock::now() >= until) {
      ADD_FAILURE() << "thread " << tid << " never blocked";
      return 0;
    }
    usleep(1000);
  }
}

TEST(Workers, EachRunsOnA16KiBStackBehindAGuardPage) {
  QUARN_SKIP_IF_EMULATED("/proc/PID/maps and the stack pointers");
  subject process = start({"-c", "4", "/bin/true"}, {readiness::awaited});
  std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
  ASSERT_EQ(workers.size(), 4u);
  std::vector<mapping> maps = parse_maps(memory_maps(process.pid()));
  for (pid_t tid : workers) {
    SCOPED_TRACE(tid);
    unsigned long sp = stack_pointer(process.pid(), tid);
    auto in = std::find_if(maps.begin(), maps.end(), [&](const mapping& m) {
      return m.start <= sp && sp < m.end;
    });
    ASSERT_NE(in, maps.end()) << "stack pointer outside every mapping";
    EXPECT_EQ(in->end - in->start, 16384u);
    EXPECT_EQ(in->mode, "rw-p");
    ASSERT_NE(in, maps.begin());
    auto guard = std::prev(in);
    EXPECT_EQ(guard->end, in->start) << "the guard page sits right below";
    EXPECT_EQ(guard->mode, "---p");
  }
}

}  // namespace
}  // namespace quarn::testing

namespace quarn::testing {
namespace {

// Runs the deepest path once with stdout buffered as MODE says and returns
// how many bytes of the last worker's stack it used, or 0 after a failure.
size_t deepest_path_use(const buffering& mode) {
  subject process = start({"-c", "2", "/nonexistent/quarn-exec-test"},
                          {.ready = readiness::awaited, .buffered = &mode});
  std::vector<pid_t> workers = started_workers(process, mode);
  EXPECT_EQ(workers.size(), 2u);
  if (workers.size() != 2) return 0;
  const pid_t target = workers.back();
  const unsigned long sp = stack_pointer(process.pid(), target);
  if (sp == 0) return 0;
  if (ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "PTRACE_SEIZE: " << strerror(errno);
    return 0;
  }
  process.signal_thread(target, SIGUSR1);
  // Each stop is checked before the next wait, so that a failure costs one
  // deadline, not one for every step after it.
  for (int expected : {SIGUSR1, SIGINT, SIGABRT}) {
    const int stopped = traced_stop(target, soon());
    if (stopped != expected) {
      ADD_FAILURE() << "stopped by " << stopped << ", not " << expected;
      return 0;
    }
    if (expected != SIGABRT) {
      EXPECT_EQ(ptrace(PTRACE_CONT, target, nullptr, expected), 0);
    }
  }

  std::vector<mapping> maps = parse_maps(memory_maps(process.pid()));
  auto stack = std::find_if(maps.begin(), maps.end(), [&](const mapping& m) {
    return m.start <= sp && sp < m.end;
  });
  EXPECT_NE(stack, maps.end());
  if (stack == maps.end()) return 0;
  std::vector<unsigned char> bytes(stack->end - stack->start);
  const std::string mem = "/proc/" + std::to_string(process.pid()) + "/mem";
  int fd = open(mem.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(stack->start)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
  size_t untouched = 0;
  while (untouched < bytes.size() && bytes[untouched] == 0) ++untouched;

  EXPECT_EQ(ptrace(PTRACE_DETACH, target, nullptr, SIGABRT), 0);
  auto status = process.wait_exit(soon());
  EXPECT_TRUE(status.has_value());
  if (status) {
    EXPECT_EQ(describe_wait_status(*status), "signal 6 (SIGABRT)");
  }
  EXPECT_EQ(process.read_error(soon()), "execve: No such file or directory\n");
  return bytes.size() - untouched;
}

TEST(Workers, DeepestPathFitsTheStackWithRoomToSpare) {
  // The deepest stack the program uses: the last worker takes SIGUSR1, its
  // relay nests exec_handler, the exec fails and the report is written, all
  // on the worker's 16384 bytes, under every buffering of stdout. The test
  // holds that worker at each signal and, when it is about to die of its
  // SIGABRT, reads its stack: the stack started out zero-filled, so the
  // lowest non-zero byte marks the deepest point reached (thread descriptor
  // and TLS at the top included).
  // Emulated targets are measured from qemu's core dump of the program
  // instead (tests/emulated/stack-use).
  QUARN_SKIP_IF_EMULATED("/proc/PID/mem and the stack pointers");
  for (const buffering& mode : buffering_modes()) {
    SCOPED_TRACE(mode.name);
    const size_t used = deepest_path_use(mode);
    printf("deepest path, %s: %zu of 16384 stack bytes\n", mode.name.c_str(), used);
    // Most of it is not ours: the thread descriptor and static TLS at the
    // top (about 4.5 KiB) and two signal frames, whose size follows the
    // processor's register state (about 3.2 KiB each with AVX-512). What the
    // program adds on top (handlers, one trace line, the report) must leave
    // 2 KiB unused.
    EXPECT_GT(used, 0u);
    EXPECT_LE(used, 16384u - 2048u);
  }
}

}  // namespace
}  // namespace quarn::testing
