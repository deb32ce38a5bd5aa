// SPDX-License-Identifier: MIT
// Trace lines under pressure: long messages, and signal bursts that arrive
// while the main thread is writing.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "lines.h"

namespace quarn::testing {
namespace {

TEST(Trace, LongMessageIsWrittenWholeOnOneLine) {
  // "/" and 6000 q's, built in place: GCC 12's -Wrestrict misreads the
  // inlined copy of "/" + std::string(...) in an optimised build.
  std::string path(6001, 'q');
  path[0] = '/';
  subject process = start({path});
  auto lines = parse_all(start_up_lines(process));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4].message, "exec exe = " + path);
  EXPECT_EQ(lines[5].message, "creating 0 threads");
}

// The relay target of a subject started with two workers.
pid_t last_worker(subject& process, const buffering& mode) {
  std::vector<pid_t> workers = started_workers(process, mode);
  EXPECT_EQ(workers.size(), 2u);
  return workers.empty() ? 0 : workers.back();
}

TEST(Trace, EveryBufferingRelaysIntoTheExecOrTheFailureReport) {
  // The deepest use of trace: the last worker takes SIGUSR1 itself, and its
  // relay, "exec" line and exec (or failure report) run nested on its
  // 16384-byte stack, whatever buffering stdout has. Where lines do not
  // show, they were still in the buffer at the exec or the abort: lost.
  const std::string missing = "/nonexistent/quarn-exec-test";
  for (const buffering& mode : buffering_modes()) {
    for (const std::string& exe : {probe_path(), missing}) {
      SCOPED_TRACE(mode.name + ", exec " + exe);
      subject process =
          start({"-c", "2", exe}, {.ready = readiness::awaited, .buffered = &mode});
      const pid_t last = last_worker(process, mode);
      ASSERT_NE(last, 0);
      process.signal_thread(last, SIGUSR1);
      auto output = process.read_lines(soon());
      auto status = process.wait_exit(soon());
      ASSERT_TRUE(status.has_value()) << "hung";

      std::vector<std::string> traced;
      for (const std::string& line : output)
        if (!is_probe_line(line)) traced.push_back(line);
      std::vector<trace_line> lines = parse_all(traced);
      if (mode.lines_show) {
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].message, "random " + std::to_string(last));
        EXPECT_EQ(lines[1].message, "exec " + exe);
        for (const trace_line& line : lines) EXPECT_EQ(line.tid, last);
      } else {
        EXPECT_TRUE(lines.empty()) << "buffered lines survived the exec";
      }
      if (exe == missing) {
        EXPECT_EQ(process.read_error(soon()), "execve: No such file or directory\n");
        EXPECT_EQ(describe_wait_status(*status), "signal 6 (SIGABRT)");
      } else {
        probe_report report = find_probe_report(output);
        EXPECT_EQ(report.pid, process.pid());
        EXPECT_EQ(report.blocked, " 2 10") << "exec nested in the relay";
        EXPECT_EQ(describe_wait_status(*status), "exit 42");
      }
    }
  }
}

TEST(Trace, BurstsAtTheMainThreadLeaveEveryLineWhole) {
  // Each SIGUSR1 taken by the main thread writes "random" and then a new
  // "calling sigsuspend" line, while more signals keep arriving; meanwhile
  // the relayed SIGINT makes the last worker exec. Whatever the interleaving,
  // no line may be torn, nothing may hang and the exec must happen. Signals
  // of the burst that arrive after the exec meet the new image, which has no
  // handler for them: ending by SIGUSR1 after the "exec" line is the master's
  // doing, not a fault.
  constexpr int trials = 100;
  constexpr int burst = 40;
  int random_lines = 0, exited = 0, outlived = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    subject process = start({"-c", "2", probe_path()}, {readiness::awaited});
    std::vector<pid_t> workers = workers_in(parse_all(start_up_lines(process)));
    ASSERT_EQ(workers.size(), 2u);
    for (int i = 0; i < burst; ++i)
      if (syscall(SYS_tgkill, process.pid(), process.pid(), SIGUSR1) != 0) break;
    auto output = process.read_lines(soon());
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status.has_value()) << "hung";

    size_t probe_at = output.size();
    for (size_t i = 0; i < output.size(); ++i)
      if (is_probe_line(output[i])) {
        probe_at = i;
        break;
      }
    std::vector<std::string> traced(output.begin(), output.begin() + probe_at);
    bool exec_seen = false;
    for (const trace_line& line : parse_all(traced)) {
      if (line.message.rfind("random ", 0) == 0) ++random_lines;
      if (line.message == "exec " + probe_path()) {
        exec_seen = true;
        EXPECT_EQ(line.tid, workers.back());
      } else {
        EXPECT_TRUE(line.message == "calling sigsuspend" ||
                    line.message == "random " + std::to_string(workers.back()))
            << line.message;
      }
    }
    EXPECT_TRUE(exec_seen);
    const std::string ended = describe_wait_status(*status);
    if (ended == "exit 42") {
      ++exited;
      EXPECT_LT(probe_at, output.size()) << "the probe never reported";
    } else {
      ++outlived;
      EXPECT_EQ(ended, "signal 10 (SIGUSR1)") << "only a late signal may end the new image";
    }
  }
  EXPECT_GE(random_lines, trials);
  printf("%d trials with bursts of %d: %d exited 42, %d ended by a late SIGUSR1, "
         "%d relay lines\n", trials, burst, exited, outlived, random_lines);
}

// Bytes process PID has written so far, all its threads together, from
// /proc/PID/io; -1 if it cannot be read.
long long bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return -1;
}

// True if the main thread of PID waits in sigsuspend with no SIGUSR1
// pending for it or its process: it writes nothing more until signalled.
bool main_thread_rests(pid_t pid) {
  std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("sigsuspend") != std::string::npos &&
         !has_signal(signal_mask(pid, "SigPnd"), SIGUSR1) &&
         !has_signal(signal_mask(pid, "ShdPnd"), SIGUSR1);
}

TEST(Trace, MainThreadWritesThousandsOfLinesUnderSignalBursts) {
  // The relay target is held by the test, as a debugger would hold it: its
  // SIGINT stops it instead of making it exec. So every SIGUSR1 sent at the
  // main thread makes it trace "random" and "calling sigsuspend", while the
  // next signals of the burst arrive in the middle of those very lines.
  subject process = start({"-c", "2", probe_path()}, {readiness::awaited});
  const std::vector<std::string> start_up = start_up_lines(process);
  std::vector<pid_t> workers = workers_in(parse_all(start_up));
  ASSERT_EQ(workers.size(), 2u);
  const pid_t target = workers.back();
  ASSERT_EQ(ptrace(PTRACE_SEIZE, target, nullptr, nullptr), 0) << strerror(errno);

  // A second thread fires SIGUSR1 at the main thread without pause until
  // this one, which keeps the terminal drained so that the writer never
  // waits on it, has read the relay lines wanted; the count of signals and
  // one generous deadline bound it.
  constexpr int relays_wanted = 100;
  constexpr long most_signals = 50'000'000;
  const deadline until = after(60s);
  const std::string relay_line = ": random " + std::to_string(target);
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::atomic<int> relays_read{0};
  std::thread sender([&] {
    while (!stop && relays_read < relays_wanted && sent < most_signals && clock::now() < until) {
      if (syscall(SYS_tgkill, process.pid(), process.pid(), SIGUSR1) != 0) break;
      ++sent;
    }
    stop = true;
  });
  std::vector<std::string> lines;
  long long bytes_read = 0;
  for (const std::string& line : start_up) bytes_read += static_cast<long long>(line.size()) + 1;
  auto take = [&](const std::string& line) {
    bytes_read += static_cast<long long>(line.size()) + 1;
    if (line.size() > relay_line.size() &&
        line.compare(line.size() - relay_line.size(), relay_line.size(), relay_line) == 0)
      ++relays_read;
    lines.push_back(line);
  };
  while (!stop && clock::now() < until && lines.size() < 2'000'000) {
    if (auto line = process.read_line(std::min(until, after(100ms)))) take(*line);
    else if (process.wait_exit(after(0ms))) break;
  }
  stop = true;
  sender.join();
  // Drain what was written before the last signal was handled: until the
  // main thread rests in its wait with nothing pending, and every byte it
  // wrote has been read.
  bool rested = false;
  while (!rested && clock::now() < until) {
    rested = main_thread_rests(process.pid()) && bytes_written(process.pid()) == bytes_read;
    if (!rested)
      if (auto line = process.read_line(std::min(until, after(20ms)))) take(*line);
  }
  auto saw = [&] {
    std::string text = std::to_string(sent.load()) + " signals sent, " +
                       std::to_string(relays_read.load()) + " relay lines and " +
                       std::to_string(lines.size()) + " lines read (" +
                       std::to_string(bytes_read) + " bytes of " +
                       std::to_string(bytes_written(process.pid())) + " written); the last:";
    for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
      text += " [" + lines[i] + "]";
    return text;
  };
  EXPECT_TRUE(rested) << "the main thread never rested in its wait: " << saw();

  ASSERT_EQ(traced_stop(target, soon()), SIGINT) << "the relay never came";
  // Let the held SIGINT through: the target execs.
  ASSERT_EQ(ptrace(PTRACE_DETACH, target, nullptr, SIGINT), 0) << strerror(errno);
  auto rest = process.read_lines(soon());
  auto ended = process.wait_exit(soon());
  ASSERT_TRUE(ended.has_value()) << "hung; " << saw();
  EXPECT_EQ(describe_wait_status(*ended), "exit 42")
      << "standard error [" << process.read_error(soon()) << "]; " << saw();

  // A wait ends only when a relay has run in it, so two "calling sigsuspend"
  // lines in a row mean a line written twice: a handler that ran inside the
  // stream's update of the line before.
  int random_lines = 0, waits = 0, repeated = 0;
  bool waiting = true;  // the start-up lines ended with a wait
  for (const trace_line& line : parse_all(lines)) {
    EXPECT_EQ(line.tid, process.pid());
    if (line.message == "random " + std::to_string(target)) {
      ++random_lines;
      waiting = false;
    } else if (line.message == "calling sigsuspend") {
      ++waits;
      if (waiting) ++repeated;
      waiting = true;
    } else {
      ADD_FAILURE() << "unexpected line: " << line.message;
    }
  }
  EXPECT_EQ(repeated, 0) << "lines written twice";
  ASSERT_FALSE(rest.empty());
  auto exec_line = parse_trace_line(rest[0]);
  ASSERT_TRUE(exec_line.has_value()) << rest[0];
  EXPECT_EQ(exec_line->message, "exec " + probe_path());
  EXPECT_EQ(exec_line->tid, target);
  // Signals that meet a pending one merge, so fewer relays than signals run,
  // but many more than one per burst must have.
  EXPECT_GE(random_lines, 100) << saw();
  // A wait ends only by a relay handled in it; a relay that was pending while
  // a line was written runs as soon as the line is done, without a wait. So
  // a burst that keeps one pending from the start-up's last line to its own
  // end (the first signal can come as soon as that line is read, before the
  // main thread has restored its mask) leaves no new wait line at all.
  EXPECT_LE(waits, random_lines);
  printf("%ld signals: %d relay lines, %d wait lines\n", sent.load(),
         random_lines, waits);
}

}  // namespace
}  // namespace quarn::testing
