// SPDX-License-Identifier: MIT
// Allocation failure and standard output's buffering, both set from outside
// by the preloaded shim (shim/shim.c) or by stdbuf.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "drive.h"
#include "lines.h"
#include "system.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// How many allocations each class ("main", "worker") has made so far, from
// the shim's log at PATH.
std::map<std::string, long> allocations_logged(const std::string& path) {
  std::map<std::string, long> counts;
  std::ifstream log(path);
  std::string name;
  long count;
  size_t size;
  while (log >> name >> count >> size) counts[name] = std::max(counts[name], count);
  return counts;
}

const char* relay_name(operation relay) {
  switch (relay) {
    case operation::none: return "no relay";
    case operation::relay_main: return "relay in the main thread";
    case operation::relay_last_worker: return "relay nested in the last worker";
    case operation::interrupt_main: return "exec in the main thread";
    case operation::interrupt_first_worker: return "exec in the first worker";
  }
  return "?";
}

// The messages quarn-exec started with {"-c", "2", EXE} and readiness
// writes up to its first wait.
std::vector<std::string> two_worker_start(const std::string& exe) {
  return start_up_messages(2, exe);
}

// The line check's allowance for a stream whose buffer could not be
// allocated: glibc then writes each line as its first character and the
// rest, so an exec by another thread between the two glues a first part of
// one of this process's lines, as short as one character, to the new
// image's line. Only there: anything else before the probe's line, or a
// first part in any other place, is a malformed line.
TEST(Allocation, TheLineCheckAcceptsAFirstPartOnlyBeforeTheNewImage) {
  const pid_t pid = 4321, worker = 4325;
  const std::string exe = "/bin/quarn-probe";
  const std::string own = std::to_string(pid) + "." + std::to_string(pid) + ": ";
  const std::vector<std::string> start = {"nr_threads = 2", "created"};
  const std::string probe =
      "quarn-probe: token=a pid=4321 tid=4321 tasks=4321 comm=quarn-probe exe=/bin/quarn-probe "
      "execfn=/bin/quarn-probe ppid=1 blocked=2 pending=- ignored=- alarm=0.000000 "
      "fds=0:/dev/null argv=/bin/quarn-probe,a env=-";
  struct row {
    const char* name;
    std::string glued;  // the text before the probe's line
    long malformed;     // 1 for a rejected one
  };
  const row rows[] = {
      {"one character", "4", 0},
      {"the process id", "4321", 0},
      {"the process id and its dot", "4321.", 0},
      {"cut in the thread id", "4321.43", 0},
      {"cut in the separator", own.substr(0, own.size() - 1), 0},
      {"cut in a wait", own + "calling sig", 0},
      {"a relay, whole but for its newline", own + "random " + std::to_string(worker), 0},
      {"cut in the exec line", "4321." + std::to_string(worker) + ": exec /bin/qu", 0},
      {"another process's first character", "5", 1},
      {"another process's id", "4322.", 1},
      {"no thread id", "4321.: calling sigsuspend", 1},
      {"a message the program never writes", own + "calling sigsuspendx", 1},
      {"not a line at all", "x", 1},
  };
  for (const row& one : rows) {
    SCOPED_TRACE(one.name);
    figures seen;
    check_lines({own + "nr_threads = 2", own + "calling sigsuspend", one.glued + probe}, pid,
                start, exe, seen, 0);
    EXPECT_EQ(seen.malformed, one.malformed) << seen.summary(one.name);
  }
  // A first part glued to a probe line cut short is malformed too: the
  // probe's line comes whole or not at all.
  {
    figures seen;
    check_lines({own + "nr_threads = 2", "4" + probe.substr(0, probe.find(" fds="))}, pid, start,
                exe, seen, 0);
    EXPECT_EQ(seen.malformed, 1) << seen.summary("a first part before a cut probe line");
  }
  // A first part is no line of its own anywhere else: before the exec, or
  // after the probe's line.
  for (const std::vector<std::string>& output :
       {std::vector<std::string>{own + "nr_threads = 2", "4", probe},
        std::vector<std::string>{own + "nr_threads = 2", probe, "4" + probe}}) {
    figures seen;
    check_lines(output, pid, start, exe, seen, 0);
    EXPECT_EQ(seen.malformed, 1) << seen.summary("a first part elsewhere") << " [" << output[1]
                                 << "]";
  }
}

// Fails, in turn, every allocation the program makes in the main thread and
// in the workers (start-up, relay handler, exec handler, counted as a
// calibration run with the shim's log saw them), with an exec target a few
// kilobytes long so that the lines that name it are long ones: each run
// ends in the exec or in the "vasprintf" report (or, where the C library
// needed the memory for a new thread, the "pthread_create" one) and an abort.
TEST(Allocation, EveryFailedAllocationEndsInAReportOrDoesNotMatter) {
  if (shim_path().empty()) GTEST_SKIP() << "no fault shim was built for this program";
  const std::string exe = long_path(probe_path(), 3000);
  // One failure of the plan: the nth allocation of a class, with a relay.
  struct failure {
    operation relay;
    std::string where;  // "main" or "worker"
    long nth;
    std::string phase;  // "start-up" or "handler"
  };
  std::vector<failure> plan;
  for (operation relay : {operation::relay_main, operation::relay_last_worker, operation::interrupt_main}) {
    // The calibration run: how many allocations each class makes in the
    // start-up, and in all, with this relay.
    temporary_file log;
    subject counted = start({"-c", "2", exe},
                            {.ready = readiness::asked,
                             .state = {.before_exec = with_shim({{"QUARN_ALLOC_LOG", log.path}})}});
    pid_t pid = 0;
    std::vector<std::string> lines;
    ASSERT_TRUE(wait_for_start_up(counted, pid, lines, soon()));
    const std::map<std::string, long> at_start = allocations_logged(log.path);
    run_result calibration = drive(counted, relay, soon(), pid);
    ASSERT_TRUE(calibration.status && describe_wait_status(*calibration.status) == "exit 42")
        << relay_name(relay) << ": the calibration run did not exec; " << describe(calibration);
    const std::map<std::string, long> in_all = allocations_logged(log.path);
    printf("%s: allocations at start-up main %ld worker %ld, in all main %ld worker %ld\n",
           relay_name(relay), at_start.count("main") ? at_start.at("main") : 0L,
           at_start.count("worker") ? at_start.at("worker") : 0L,
           in_all.count("main") ? in_all.at("main") : 0L,
           in_all.count("worker") ? in_all.at("worker") : 0L);
    for (const char* where : {"main", "worker"}) {
      const long total = in_all.count(where) ? in_all.at(where) : 0;
      const long starting = at_start.count(where) ? at_start.at(where) : 0;
      for (long nth = 1; nth <= total; ++nth)
        plan.push_back({relay, where, nth, nth <= starting ? "start-up" : "handler"});
    }
  }

  // Every failure of the plan once, up to 400 of them.
  const long planned = static_cast<long>(plan.size());
  std::map<std::string, long> table;
  figures seen = run_trials(
      "failed allocations", {.least = planned, .most = std::min(planned, 400L)},
      [&](figures& seen, long trial) {
        const failure& one = plan[static_cast<size_t>(trial)];
        const std::string failure = one.where + ":" + std::to_string(one.nth);
        subject process = start(
            {"-c", "2", exe},
            {.ready = readiness::asked,
             .state = {.before_exec = with_shim({{"QUARN_FAIL_ALLOC", failure}})}});
        run_result run = drive(process, one.relay, after(10s), process.pid());
        check_lines(run.output, run.pid, two_worker_start(exe), exe, seen, trial);
        std::string ended;
        auto status = seen.record_ending(run.status, trial, failure + " ");
        if (!status) return;
        const std::string error = without_loader_notes(run.error);
        auto report = only_report(error);
        if (*status == "exit 42" && error.empty()) {
          ended = "exec'd";
        } else if (*status == "signal 6 (SIGABRT)" && report &&
                   ((report->label == "vasprintf" && report->text == error_text(ENOMEM)) ||
                    (report->label == "pthread_create" && report->text == error_text(EAGAIN)))) {
          ended = "report \"" + report->label + "\", abort";
        } else {
          seen.count_fault(*run.status);
          seen.example(trial, std::string(relay_name(one.relay)) + ", " + failure + ": " +
                                  *status + ", standard error [" + error + "]");
          ended = "FAULT " + *status;
        }
        ++table[one.where + " " + one.phase + ": " + ended];
      });
  for (const auto& [what, count] : table) printf("  %-50s x%ld\n", what.c_str(), count);
  EXPECT_GT(seen.trials, 0);
  EXPECT_EQ(seen.trials, planned) << "the plan was cut at 400 failures";
}

// One start of the buffering table.
struct buffering_row {
  buffering mode;
  output_to output;
  operation relay;
  std::string exe;
};

// The relay, in the main thread and nested in the last worker, and the exec
// in the main thread, into a program that runs and into one that does not
// exist, under every buffering of standard output, on a terminal and on a
// pipe: each ends in the exec or in the "execve" report and an abort, and
// every line that comes is whole.
TEST(Buffering, RelayAndExecEndAsDocumentedWhateverTheBuffering) {
  if (shim_path().empty()) GTEST_SKIP() << "no fault shim was built for this program";
  std::vector<buffering> modes = {{"setvbuf unbuffered", "", "unbuffered", true},
                                  {"setvbuf line", "", "line", true},
                                  {"setvbuf line, 16 bytes", "", "line:16", true},
                                  {"setvbuf full, 16 bytes", "", "full:16", true},
                                  {"setvbuf full, 100000 bytes", "", "full:100000", false}};
  // stdbuf's library is built for this machine's word size only.
  if (!find_tool("stdbuf").empty() && !subject_is_32_bit())
    for (const char* option : {"-o0", "-oL", "-o16"})
      modes.push_back({std::string("stdbuf ") + option, option, "", true});
  const std::string missing = "/nonexistent/quarn-faults-target";
  std::vector<buffering_row> rows;
  for (const buffering& mode : modes)
    for (output_to output : {output_to::terminal, output_to::pipe})
      for (operation relay : {operation::relay_main, operation::relay_last_worker, operation::interrupt_main})
        for (const std::string& exe : {probe_path(), missing})
          rows.push_back({mode, output, relay, exe});
  std::map<std::string, long> table;
  // Every row once, in order.
  run_trials("buffering set from outside", {.least = static_cast<long>(rows.size())},
             [&](figures& seen, long trial) {
    const buffering_row& row = rows[static_cast<size_t>(trial)];
    const buffering& mode = row.mode;
    subject process = start({"-c", "2", row.exe}, {.ready = readiness::asked,
                                                   .state = {.output = row.output},
                                                   .buffered = &mode});
    run_result run = drive(process, row.relay, after(10s), process.pid());
    const std::string what = mode.name +
                             (row.output == output_to::pipe ? ", pipe, " : ", terminal, ") +
                             relay_name(row.relay) +
                             (row.exe == missing ? ", failed exec" : ", exec");
    const bool unbuffered = mode.setvbuf == "unbuffered" || mode.stdbuf == "-o0";
    check_lines(run.output, run.pid, two_worker_start(row.exe), row.exe, seen, trial,
                !unbuffered);
    const std::string wanted = row.exe == missing ? "signal 6 (SIGABRT)" : "exit 42";
    auto status = seen.record_ending(run.status, trial, what + ": ");
    if (!status) return;
    const std::string error = without_loader_notes(run.error);
    const std::string wanted_error =
        row.exe == missing ? "execve: " + error_text(ENOENT) + "\n" : "";
    if (*status != wanted || error != wanted_error) {
      seen.count_fault(*run.status);
      seen.example(trial, what + ": " + *status + ", standard error [" + error + "]");
    }
    ++table[mode.name + ": " + *status];
  });
  for (const auto& [what, count] : table) printf("  %-40s x%ld\n", what.c_str(), count);
}

}  // namespace
}  // namespace quarn::testing
