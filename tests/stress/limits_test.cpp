// SPDX-License-Identifier: MIT
// Limits: thread creation refused under RLIMIT_NPROC, quarn-shapes' stacks
// refused under RLIMIT_DATA, and ten thousand workers parked on their small
// stacks in one process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <thread>

#include "lines.h"
#include "system.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// Everything a limited subject wrote, and how it ended ("still running" at
// the deadline).
struct limited_run {
  std::vector<std::string> output;
  std::string error;
  std::string status = "still running";
  int raw_status = 0;
};

// What PROCESS, started under a limit, wrote until its end, within 15
// seconds.
limited_run run_to_end(subject& process) {
  limited_run run;
  const deadline until = after(15s);
  run.output = process.read_lines(until);
  run.error = process.read_error(until);
  if (auto status = process.wait_exit(until)) {
    run.status = describe_wait_status(*status);
    run.raw_status = *status;
  }
  return run;
}

// Runs quarn-exec with ARGS under LIMIT to its end, within 15 seconds.
limited_run run_limited(const thread_limit& limit, const std::vector<std::string>& args) {
  subject process = start(args, {.state = {.before_exec = limit.hook()}});
  return run_to_end(process);
}

TEST(ThreadLimits, CreationRefusedUnderTheThreadLimitAborts) {
  constexpr long fit = 4;
  const thread_limit limit = limit_threads(fit);
  ASSERT_GE(limit.existing, 0) << "cannot read /proc";
  printf("thread limit: uid %d runs %ld tasks, RLIMIT_NPROC %ld lets %ld workers fit\n",
         static_cast<int>(limit.uid), limit.existing, limit.limit, fit);
  // The first row shows that the limit holds; only then are the counts at
  // and beyond the 32-bit limit tried, which unlimited would take every
  // process id of the machine.
  struct row {
    std::string count;
    int clamped;
  };
  for (row one : {row{"12", 12}, row{"2147483647", INT_MAX}, row{"99999999999", INT_MAX}}) {
    SCOPED_TRACE("-c " + one.count);
    limited_run run = run_limited(limit, {"-c", one.count, "/bin/true"});
    if (WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == limit_not_applied)
      GTEST_SKIP() << "no limit on the number of threads can be set here: " << run.error;
    figures seen;
    seen.trials = 1;
    std::vector<trace_line> lines = trace_part(run.output, seen, 0);
    const size_t created = workers_in(lines).size();
    printf("-c %s: %zu workers created, then %s, standard error [%s]\n", one.count.c_str(),
           created, run.status.c_str(), run.error.substr(0, run.error.size() - 1).c_str());
    fflush(stdout);
    ASSERT_LT(created, 12u) << "the limit did not hold; not trying larger counts";
    EXPECT_GE(created, 1u) << "no worker fitted, though the limit leaves room for " << fit;
    // More fit only if tasks of that user ended since they were counted.
    EXPECT_LE(created, static_cast<size_t>(fit + limit.existing));
    EXPECT_EQ(run.error, "pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(run.status, "signal 6 (SIGABRT)");
    // The start-up got as far as the creations, every worker traced itself.
    ASSERT_GE(lines.size(), 6 + created);
    EXPECT_EQ(lines[5].message, "creating " + std::to_string(one.clamped) + " threads");
    for (size_t i = 6; i < lines.size(); ++i) EXPECT_EQ(lines[i].message, "created");
    EXPECT_EQ(seen.malformed, 0);
  }
}

TEST(ThreadLimits, ShapesStacksRefusedNameTheErrorTheCallReturned) {
  // quarn-shapes creates every shape's workers alike. Under a 2 MiB
  // RLIMIT_DATA its start fits but not 64 workers' 64 KiB stacks: the
  // stack's mmap fails with ENOMEM in errno, and pthread_create returns
  // EAGAIN, the error the message must name (the pthread calls return
  // their error and leave errno to what they called).
  if (getenv("QUARN_EXEC") != nullptr)
    GTEST_SKIP() << "quarn-shapes is this build's own, whatever quarn-exec is under test";
  const std::function<void()> limited = [] {
    const rlimit data{2 << 20, 2 << 20};
    if (setrlimit(RLIMIT_DATA, &data) != 0) _exit(limit_not_applied);
  };
  for (const char* shape : {"zombie", "busy", "exit", "race"}) {
    SCOPED_TRACE(std::string("-k ") + shape);
    subject process = spawn(QUARN_SHAPES, {"quarn-shapes", "-k", shape, "-c", "64", "/bin/true"},
                            start_options{.before_exec = limited});
    limited_run run = run_to_end(process);
    if (WIFEXITED(run.raw_status) && WEXITSTATUS(run.raw_status) == limit_not_applied)
      GTEST_SKIP() << "RLIMIT_DATA cannot be set here";
    const size_t created = static_cast<size_t>(std::count_if(
        run.output.begin(), run.output.end(), [](const std::string& line) {
          return line.size() > 9 && line.compare(line.size() - 9, 9, ": created") == 0;
        }));
    printf("-k %s -c 64: %zu workers created, then %s, standard error [%s]\n", shape, created,
           run.status.c_str(), run.error.substr(0, run.error.size() - 1).c_str());
    fflush(stdout);
    EXPECT_LT(created, 64u) << "the limit did not hold";
    EXPECT_EQ(run.error, "pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(run.status, "signal 6 (SIGABRT)");
  }
}

// The number of tasks the kernel runs, every process's threads included,
// from /proc/loadavg ("a b c running/total last"); 0 if it cannot be read.
long all_tasks() {
  std::ifstream loadavg("/proc/loadavg");
  std::string fields[4];
  for (std::string& field : fields) loadavg >> field;
  size_t slash = fields[3].find('/');
  return slash != std::string::npos ? std::stol(fields[3].substr(slash + 1)) : 0;
}

// The kernel's most recent pid_max, or 32768 if it cannot be read.
long pid_max() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  long value = 32768;
  file >> value;
  return value;
}

// The state letter of thread TID of PID ("S" for sleeping), from its stat.
char thread_state(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Waits until every thread in IDS of PID is asleep, or the deadline: how
// many of them were found asleep. A thread once asleep is not looked at
// again: a parked worker sleeps until it is signalled.
long wait_asleep(pid_t pid, const std::vector<pid_t>& ids, deadline until) {
  std::vector<pid_t> awake = ids;
  for (;;) {
    std::erase_if(awake, [pid](pid_t tid) { return thread_state(pid, tid) == 'S'; });
    if (awake.empty() || clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  return static_cast<long>(ids.size() - awake.size());
}

// The stack pointer of thread TID of PID, blocked in a system call, from
// /proc/PID/task/TID/syscall ("NR ARGS... SP PC"); 0 if unreadable.
unsigned long stack_pointer(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::vector<std::string> fields;
  for (std::string field; file >> field;) fields.push_back(field);
  return fields.size() >= 3 ? std::stoul(fields[fields.size() - 2], nullptr, 16) : 0;
}

// The [start, end) ranges of the writable private mappings of PID, sorted.
std::vector<std::pair<unsigned long, unsigned long>> writable_maps(pid_t pid) {
  std::vector<std::pair<unsigned long, unsigned long>> ranges;
  for (const std::string& line : memory_maps(pid)) {
    unsigned long start = 0, end = 0;
    char mode[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, mode) == 3 &&
        std::string(mode) == "rw-p")
      ranges.emplace_back(start, end);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Lines of PROCESS up to and including the first that ends with SUFFIX (to
// the end of its output for an empty one), read for as long as the subject
// makes progress and by the last guard UNTIL: a subject that keeps going is
// given the time it takes. Progress is a line, or a change in what MEASURE
// (if given) reads, such as its number of threads; QUIET without either is
// a stall. The lines so far if it stalls, its output ends or time is up.
std::vector<std::string> lines_while_progressing(subject& process, const std::string& suffix,
                                                 std::chrono::milliseconds quiet, deadline until,
                                                 const std::function<long()>& measure = {}) {
  std::vector<std::string> lines;
  long measured = measure ? measure() : 0;
  deadline stall = after(quiet);
  for (;;) {
    const deadline slice = std::min({until, stall, measure ? after(100ms) : stall});
    if (auto line = process.read_line(slice)) {
      lines.push_back(*line);
      if (!suffix.empty() && line->size() >= suffix.size() &&
          line->compare(line->size() - suffix.size(), suffix.size(), suffix) == 0)
        return lines;
      stall = after(quiet);
      continue;
    }
    if (clock::now() < slice) break;  // nothing before the slice's end: the output ended
    if (const long now = measure ? measure() : measured; now != measured) {
      measured = now;
      stall = after(quiet);
    }
    if (clock::now() >= std::min(until, stall)) break;
  }
  // At the end of the output, a last line without its newline.
  for (std::string& line : process.read_lines(after(0ms))) lines.push_back(std::move(line));
  return lines;
}

TEST(ThreadLimits, TenThousandWorkersParkOnTheirSmallStacks) {
  constexpr int workers = 10'000;
  const long free_ids = pid_max() - all_tasks();
  if (free_ids < workers + 4'000)
    GTEST_SKIP() << "only " << free_ids << " process ids free of " << pid_max()
                 << "; " << workers << " workers would starve the machine";
  const auto started = clock::now();
  subject process = start({"-c", std::to_string(workers), probe_path()}, {readiness::asked});
  // The terminal must be drained while the workers start, or their lines
  // would stall the start-up before the readiness signal. Each line is
  // progress: the start-up is given up only when none comes for a while.
  figures seen;
  seen.trials = 1;
  // One last guard for the whole test, inside ctest's limit: on two busy
  // cores the start-up alone has taken 41 s (1.2 s on them idle).
  const deadline last_guard = after(85s);
  std::vector<std::string> output = lines_while_progressing(
      process, ": calling sigsuspend", 15s, last_guard);
  // What the subject showed, for a failure: its ending (if it has ended),
  // its standard error and its last lines.
  auto saw = [&process, &output] {
    return "subject with " + std::to_string(task_ids(process.pid()).size()) + " threads " +
           describe_run(process.wait_exit(after(0ms)), process.read_error(after(0ms)), output);
  };
  ASSERT_TRUE(process.wait_ready(last_guard)) << "no readiness signal; " << saw();
  const auto ready = clock::now();
  std::vector<trace_line> lines = trace_part(output, seen, 0);
  check_start_up(lines, start_up_messages(workers, probe_path()), process.pid(), seen, 0);
  std::vector<pid_t> ids = workers_in(lines);
  ASSERT_EQ(ids.size(), static_cast<size_t>(workers)) << saw();
  EXPECT_EQ(task_ids(process.pid()).size(), static_cast<size_t>(workers) + 1) << saw();

  // Each worker sleeps in its wait for the lock, its stack pointer inside a
  // mapping of exactly 16384 bytes. A worker has written its line just
  // before it goes to sleep: those not yet asleep are waited for.
  const long asleep = wait_asleep(process.pid(), ids, last_guard);
  auto maps = writable_maps(process.pid());
  long parked = 0, on_small_stack = 0;
  for (pid_t tid : ids) {
    parked += thread_state(process.pid(), tid) == 'S';
    const unsigned long sp = stack_pointer(process.pid(), tid);
    auto in = std::upper_bound(maps.begin(), maps.end(), std::pair{sp, ~0UL});
    on_small_stack += in != maps.begin() && std::prev(in)->first <= sp &&
                      sp < std::prev(in)->second && std::prev(in)->second - std::prev(in)->first == 16384;
  }
  const long resident_kb = status_kb(process.pid(), "VmRSS");
  using ms = std::chrono::duration<double, std::milli>;
  printf("%d workers: %ld parked, %ld on 16384-byte stacks, %ld kB resident, ready after %.0f ms\n",
         workers, parked, on_small_stack, resident_kb, ms(ready - started).count());
  fflush(stdout);
  EXPECT_EQ(parked, workers) << asleep << " found asleep by the deadline; " << saw();
  EXPECT_EQ(on_small_stack, workers) << saw();
  EXPECT_GT(resident_kb, 0);
  EXPECT_LT(resident_kb, 256 * 1024) << "the whole process stays under 256 MiB resident";

  // Even among ten thousand threads the relay finds the last one.
  process.signal_process(SIGUSR1);
  // Between the exec line and the probe's, the exec ends the other 9,999
  // threads: their number going down is progress too.
  auto rest = lines_while_progressing(process, "", 15s, last_guard, [&process] {
    return static_cast<long>(task_ids(process.pid()).size());
  });
  output.insert(output.end(), rest.begin(), rest.end());
  auto status = process.wait_exit(last_guard);
  ASSERT_TRUE(status.has_value()) << "hung after the relay; " << saw();
  EXPECT_EQ(describe_wait_status(*status), "exit 42") << saw();
  std::vector<trace_line> after_relay = trace_part(rest, seen, 0);
  bool exec_by_last = std::any_of(after_relay.begin(), after_relay.end(), [&](const trace_line& l) {
    return l.message == "exec " + probe_path() && l.tid == ids.back();
  });
  EXPECT_TRUE(exec_by_last) << "the last worker issues the exec; " << saw();
  EXPECT_TRUE(probe_reported(rest, process.pid())) << saw();
  seen.expect_clean("ten thousand workers");
}

}  // namespace
}  // namespace quarn::testing
