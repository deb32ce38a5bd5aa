// SPDX-License-Identifier: MIT
// The program in the environments users give it: low limits, standard
// output closed, full, on a pipe nobody reads or non-blocking, standard
// error closed, and signals blocked, ignored or pending at the start.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "drive.h"
#include "lines.h"
#include "system.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// The messages up to the handlers, started as the rows below start it:
// {"-c", WORKERS, EXE} with readiness, or with -t TIMEOUT before -c.
std::vector<std::string> start_messages(int workers, const std::string& exe, int timeout = 0) {
  std::vector<std::string> messages = start_up_messages(workers, exe);
  messages[3] = "timeout = " + std::to_string(timeout);
  return messages;
}

// The -c/-t arguments of a row and EXE, which start_row gives the readiness
// options.
std::vector<std::string> row_args(int workers, const std::string& exe, int timeout = 0) {
  return {"-t", std::to_string(timeout), "-c", std::to_string(workers), exe};
}

// Starts the row's ARGS with readiness, in the state OPTIONS describe.
subject start_row(const start_options& options, const std::vector<std::string>& args) {
  return start(args, {.ready = readiness::asked, .state = options});
}

// A set-up as a hook for spawn: sets resource LIMIT to VALUE (soft and hard)
// in the child; ends it with status 125 if that fails.
std::function<void()> limited(int limit, rlim_t value) {
  return [limit, value] {
    rlimit to{value, value};
    if (setrlimit(limit, &to) != 0) _exit(limit_not_applied);
  };
}

// RLIMIT_AS or RLIMIT_DATA set just above what the program needs before its
// first thread (measured on one started with no workers): the first thread's
// stack does not fit, so the creation fails with the "pthread_create" report
// and an abort, after the start-up lines up to "creating 2 threads".
TEST(Limits, AddressSpaceTooSmallForAThreadAborts) {
  for (auto [limit, field] : {std::pair{RLIMIT_AS, "VmSize"}, std::pair{RLIMIT_DATA, "VmData"}}) {
    SCOPED_TRACE(field);
    subject measured = start({"-c", "0", probe_path()}, {readiness::awaited});
    const long kb = status_kb(measured.pid(), field);
    ASSERT_GT(kb, 0);
    const rlim_t value = static_cast<rlim_t>(kb) * 1024 + 4096;  // a page to spare
    subject process = start_row(start_options{.before_exec = limited(limit, value)},
                                 row_args(2, probe_path()));
    run_result run = drive(process, operation::none, soon(), process.pid());
    ASSERT_TRUE(run.status) << "still running under the limit; " << describe(run);
    printf("%s %ld kB at the wait with no workers; limit %ld bytes: %s, [%s]\n", field, kb,
           static_cast<long>(value), describe_wait_status(*run.status).c_str(), run.error.c_str());
    EXPECT_EQ(describe_wait_status(*run.status), "signal 6 (SIGABRT)") << describe(run);
    EXPECT_EQ(run.error, "pthread_create: " + error_text(EAGAIN) + "\n");
    std::vector<trace_line> lines = parse_all(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "creating 2 threads");
  }
}

// RLIMIT_SIGPENDING is counted at the receiver of a queued signal: with the
// master's at 0 (and the subject's, which inherits it), the readiness signal
// cannot be queued and is lost; the program does not look, carries on to its
// wait, and the relay still ends in the exec (SIGINT and SIGUSR1 are no
// queued signals and are never lost).
TEST(Limits, NoPendingSignalsLosesTheReadinessOnly) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &saved), 0);
  rlimit none{0, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &none), 0);
  subject process = start_row({}, row_args(2, probe_path()));
  pid_t pid = process.pid();
  std::vector<std::string> lines;
  const bool waiting = wait_for_start_up(process, pid, lines, soon());
  const bool ready = wait_readiness(pid, -1, after(300ms)).has_value();
  ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &saved), 0);
  EXPECT_TRUE(waiting) << "the program did not reach its wait";
  EXPECT_FALSE(ready) << "the readiness signal came in spite of the limit";
  run_result run = drive(process, operation::relay_main, soon(), pid);
  run.output.insert(run.output.begin(), lines.begin(), lines.end());
  ASSERT_TRUE(run.status) << describe(run);
  EXPECT_EQ(describe_wait_status(*run.status), "exit 42");
  EXPECT_TRUE(probe_reported(run.output, pid));
}

// TEXT cut into lines at its newlines (a last line without one included).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// One start with unusual descriptors and how it must end.
struct descriptor_row {
  const char* name;
  start_options options;
  int workers;
  operation relay;
  const char* exe;  // nullptr: the probe
  const char* ending;
  std::string error;  // all of standard error
};

// Standard output closed, /dev/null, /dev/full (the 4096-byte buffer fills
// and every flush fails), a file (the lines still buffered at the exec are
// lost, the probe's are there), and standard error closed during a failure
// report: the program carries on past every failed write, and the abort
// still comes when the report cannot be written. Where standard output
// takes no line, the probe that the exec reaches cannot write its own
// either, and ends with its status for that, saying so.
TEST(Descriptors, FailedWritesNeverStopTheProgram) {
  const char* missing = "/nonexistent/quarn-faults-target";
  const descriptor_row rows[] = {
      {"standard output closed", {.output = output_to::closed}, 2, operation::relay_main,
       nullptr, "exit 1", "quarn-probe: write: " + error_text(EBADF) + "\n"},
      {"standard output /dev/null", {.output = output_to::null}, 2, operation::relay_main,
       nullptr, "exit 42", ""},
      {"standard output /dev/full", {.output = output_to::full}, 300, operation::relay_last_worker,
       nullptr, "exit 1", "quarn-probe: write: " + error_text(ENOSPC) + "\n"},
      {"standard output a file", {.output = output_to::file}, 300, operation::relay_main,
       nullptr, "exit 42", ""},
      {"standard error closed, failed exec", {.error_closed = true}, 2, operation::relay_last_worker,
       missing, "signal 6 (SIGABRT)", ""},
      {"standard output and error closed, failed exec",
       {.output = output_to::closed, .error_closed = true}, 2, operation::interrupt_main, missing,
       "signal 6 (SIGABRT)", ""},
  };
  for (const descriptor_row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string exe = row.exe != nullptr ? row.exe : probe_path();
    subject process = start_row(row.options, row_args(row.workers, exe));
    // With no lines to say so, the readiness signal marks the wait.
    ASSERT_TRUE(process.wait_ready(soon())) << "no readiness signal";
    run_result run = drive(process, row.relay, soon(), process.pid());
    ASSERT_TRUE(run.status) << "still running at the deadline; " << describe(run);
    EXPECT_EQ(describe_wait_status(*run.status), row.ending) << describe(run);
    EXPECT_EQ(run.error, row.error);
    if (row.options.output == output_to::file) {
      // What was flushed is whole buffers: whole lines up to the last, cut
      // at the buffer's end; the rest was lost at the exec, and the new
      // image's output follows on.
      const std::string text = process.output_file_text();
      struct stat file;
      ASSERT_EQ(stat(process.output_path().c_str(), &file), 0);
      const size_t flushed = static_cast<size_t>(file.st_blksize);
      ASSERT_GT(text.size(), flushed) << "not even one buffer was flushed";
      const std::string traced = text.substr(0, text.rfind('\n', flushed));
      std::vector<std::string> lines = split_lines(traced);
      figures seen;
      check_lines(lines, process.pid(), start_messages(row.workers, exe), exe, seen, 0);
      EXPECT_EQ(seen.malformed, 0) << seen.summary(row.name) << " " << seen.examples[0];
      EXPECT_EQ(text.compare(flushed, strlen(probe_mark), probe_mark), 0)
          << text.substr(flushed - 100, 200);
      EXPECT_TRUE(probe_reported(split_lines(text.substr(flushed)), process.pid()));
    }
    printf("%s: %s\n", row.name, describe_wait_status(*run.status).c_str());
  }
}

// True if thread TID of PID waits in a write to a pipe that is full: asleep
// in the kernel's pipe write (pipe_write, anon_pipe_write), or (where wchan is hidden) asleep in write(2)
// on descriptor 1, as /proc says.
bool waits_in_pipe_write(pid_t pid, pid_t tid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  std::ifstream wchan(task + "/wchan");
  std::string where;
  std::getline(wchan, where);
  if (where.find("pipe_write") != std::string::npos) return true;  // anon_pipe_write on 6.x
  // "NR ARG1 ..." while it is blocked in call NR, "running" otherwise.
  std::ifstream call(task + "/syscall");
  long number = -1;
  std::string descriptor;
  const long write_call = subject_is_32_bit() ? 4 : SYS_write;  // i386's write is 4
  return static_cast<bool>(call >> number >> descriptor) && number == write_call &&
         descriptor == "0x1";
}

// How many threads of PID wait in a write to a full pipe, from /proc.
long threads_in_pipe_write(pid_t pid) {
  long count = 0;
  for (pid_t tid : task_ids(pid)) count += waits_in_pipe_write(pid, tid);
  return count;
}

// Waits until a thread of PID waits in a write to its full pipe, or PID has
// ended, or the deadline: how many threads wait there (0 if none came).
long wait_for_pipe_writer(pid_t pid, deadline until) {
  for (;;) {
    if (const long writers = threads_in_pipe_write(pid); writers > 0) return writers;
    if (clock::now() >= until || ended(pid)) return 0;
    std::this_thread::sleep_for(5ms);
  }
}

// Enough workers that their lines fill a page-sized pipe and the stream's
// buffer behind it.
constexpr int filling = 1000;

// A pipe of one page that nobody reads: the program blocks in a write and
// sends no readiness signal; when the reader closes its end, the write fails
// and SIGPIPE ends the process by its default action. With SIGPIPE ignored
// the write fails with EPIPE instead, and the program carries on to the
// exec, where the probe cannot write its line either and says so.
TEST(Descriptors, APipeNobodyReadsBlocksUntilItsReaderCloses) {
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "SIGPIPE ignored" : "SIGPIPE at its default");
    start_options options{.output = output_to::pipe, .pipe_size = 4096};
    if (ignore) options.ignored = {SIGPIPE};
    subject process = start_row(options, row_args(filling, probe_path()));
    // What the subject showed, for a failure: its state or ending and its
    // standard error.
    auto saw = [&process] {
      std::string state = "running, threads in a pipe write: " +
                          std::to_string(threads_in_pipe_write(process.pid()));
      if (auto ended = process.wait_exit(after(0ms))) state = describe_wait_status(*ended);
      return state + "; standard error [" + process.read_error(after(0ms)) + "]";
    };
    // Once a thread waits in the write, the pipe and the stream's buffer
    // are full: nothing more can be written until the reader acts.
    EXPECT_GE(wait_for_pipe_writer(process.pid(), soon()), 1)
        << "no thread waits in a write; " << saw();
    EXPECT_FALSE(process.wait_ready(after(0ms))) << "ready, though its output is full";
    EXPECT_TRUE(!ended(process.pid())) << saw();
    process.close_output();
    if (ignore) {
      ASSERT_TRUE(process.wait_ready(soon())) << "no readiness after the reader closed; " << saw();
      process.signal_thread(process.pid(), SIGUSR1);
    }
    auto status = process.wait_exit(soon());
    ASSERT_TRUE(status) << "still running after the reader closed; " << saw();
    EXPECT_EQ(describe_wait_status(*status), ignore ? "exit 1" : "signal 13 (SIGPIPE)") << saw();
    EXPECT_EQ(process.read_error(soon()),
              ignore ? "quarn-probe: write: " + error_text(EPIPE) + "\n" : "");
  }
}

// A non-blocking pipe of one page, read only once the program waits: the
// writes that find it full fail with EAGAIN and their lines are lost, but
// the program carries on to its readiness signal and the exec.
TEST(Descriptors, ANonBlockingPipeLosesLinesButNotTheRun) {
  subject process =
      start_row({.output = output_to::pipe, .output_nonblocking = true, .pipe_size = 4096},
                 row_args(filling, probe_path()));
  ASSERT_TRUE(process.wait_ready(soon())) << "no readiness signal";
  run_result run = drive(process, operation::relay_main, soon(), process.pid());
  ASSERT_TRUE(run.status) << describe(run);
  EXPECT_EQ(describe_wait_status(*run.status), "exit 42");
  long whole = 0;
  for (const std::string& line : run.output) whole += parse_trace_line(line).has_value();
  printf("non-blocking pipe: %zu lines read, %ld of them whole trace lines, of %d written\n",
         run.output.size(), whole, filling + 9);
  EXPECT_LT(whole, filling) << "no line was lost: the pipe never filled";
}

// One inherited signal state, what is done once the program waits, and how
// it must end.
struct signal_row {
  const char* name;
  start_options options;
  int timeout;
  operation relay;
  const char* ending;
  const char* blocked;  // the new image's blocked signals, or nullptr if no exec
  std::function<void(pid_t, const std::vector<pid_t>&)> at_wait;
};

// The program keeps the blocked mask it inherits apart from SIGINT and
// SIGUSR1, which it unblocks; installing the handlers replaces an inherited
// ignore of them; one of them pending at the start is delivered as they are
// unblocked, before the handlers exist, with the inherited action; SIGALRM
// keeps its inherited action, so -t ends nothing when it is ignored (blocked,
// it is taken in the main thread's wait); the new image inherits the mask of
// the thread that execs.
TEST(Signals, InheritedStateEndsAsDocumented) {
  const int ready = readiness_signal();
  auto check_workers = [ready](pid_t pid, const std::vector<pid_t>& workers) {
    for (pid_t tid : workers) {
      std::uint64_t mask = signal_mask(pid, "SigBlk", tid);
      EXPECT_TRUE(has_signal(mask, SIGTERM) && has_signal(mask, ready)) << "worker " << tid;
      EXPECT_FALSE(has_signal(mask, SIGINT) || has_signal(mask, SIGUSR1)) << "worker " << tid;
    }
    EXPECT_TRUE(has_signal(signal_mask(pid, "SigCgt"), SIGINT));
  };
  auto check_caught = [](pid_t pid, const std::vector<pid_t>&) {
    std::uint64_t caught = signal_mask(pid, "SigCgt"), ignored = signal_mask(pid, "SigIgn");
    EXPECT_TRUE(has_signal(caught, SIGINT) && has_signal(caught, SIGUSR1));
    EXPECT_FALSE(has_signal(ignored, SIGINT) || has_signal(ignored, SIGUSR1));
  };
  // The alarm of -t 1 has come and gone, and the process lives on.
  auto outlives_alarm = [](pid_t pid, const std::vector<pid_t>&) {
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(!ended(pid)) << "ended by the alarm";
  };
  const signal_row rows[] = {
      {"SIGINT blocked", {.blocked = {SIGINT}}, 0, operation::interrupt_main, "exit 42", " 2", {}},
      {"SIGUSR1 blocked", {.blocked = {SIGUSR1}}, 0, operation::relay_main, "exit 42", " 2", {}},
      {"SIGTERM and the readiness signal blocked, relay in the main thread",
       {.blocked = {SIGTERM, ready}}, 0, operation::relay_main, "exit 42", " 2 15",
       check_workers},
      {"SIGQUIT and SIGTERM blocked, relay nested in the last worker",
       {.blocked = {SIGQUIT, SIGTERM}}, 0, operation::relay_last_worker, "exit 42", " 2 3 10 15", {}},
      {"SIGINT ignored", {.ignored = {SIGINT}}, 0, operation::interrupt_main, "exit 42", " 2",
       check_caught},
      {"SIGUSR1 ignored", {.ignored = {SIGUSR1}}, 0, operation::relay_main, "exit 42", " 2",
       check_caught},
      {"SIGINT pending", {.pending = {SIGINT}}, 0, operation::none, "signal 2 (SIGINT)", nullptr, {}},
      {"SIGUSR1 pending", {.pending = {SIGUSR1}}, 0, operation::none, "signal 10 (SIGUSR1)", nullptr,
       {}},
      {"SIGINT pending and ignored", {.ignored = {SIGINT}, .pending = {SIGINT}}, 0,
       operation::interrupt_main, "exit 42", " 2", {}},
      {"-t 1", {}, 1, operation::none, "signal 14 (SIGALRM)", nullptr, {}},
      // The main thread's wait unblocks every signal, so the alarm held off
      // through the start-up ends the process once it waits.
      {"-t 1, SIGALRM blocked", {.blocked = {SIGALRM}}, 1, operation::none, "signal 14 (SIGALRM)",
       nullptr, {}},
      {"-t 1, SIGALRM ignored", {.ignored = {SIGALRM}}, 1, operation::relay_last_worker, "exit 42",
       " 2 10", outlives_alarm},
  };
  // Every row once, in order.
  run_trials("inherited signal state", {.least = std::size(rows)}, [&](figures& seen, long trial) {
    const signal_row& row = rows[trial];
    SCOPED_TRACE(row.name);
    subject process = start_row(row.options, row_args(2, probe_path(), row.timeout));
    run_result run = drive(process, row.relay, after(15s), process.pid(), row.at_wait);
    check_lines(run.output, process.pid(), start_messages(2, probe_path(), row.timeout),
                probe_path(), seen, trial);
    seen.expect_ending(run.status, row.ending, trial, std::string(row.name) + ": ");
    if (row.blocked != nullptr) {
      EXPECT_EQ(find_probe_report(run.output).blocked, row.blocked) << describe(run);
    } else {
      // Ended before the handlers: the configuration lines, or with the
      // alarm, the whole start-up, and nothing of a new image.
      EXPECT_FALSE(probe_reported(run.output, process.pid())) << describe(run);
    }
    if (row.options.pending.size() > 0 && row.blocked == nullptr) {
      std::vector<trace_line> lines = trace_part(run.output, seen, trial);
      ASSERT_FALSE(lines.empty()) << describe(run);
      EXPECT_EQ(lines.back().message, "exec exe = " + probe_path()) << "not ended at the unblock";
    }
    EXPECT_EQ(run.error, "") << describe(run);
  });
}

}  // namespace
}  // namespace quarn::testing
