// SPDX-License-Identifier: MIT
// The perf adapter on real logs of quarn-exec (perf trace 6.1), each with
// the subject as its own master.
#include "perf_log.h"

#include <gtest/gtest.h>

#include "kit_test_support.h"

namespace quarn::kit {
namespace {

using testing::attached_log;
using testing::event_sequence;

event_list fixture(const char* name) {
  return read_perf_log(std::string(QUARN_KIT_FIXTURES) + "/" + name);
}

TEST(PerfLog, RelayByTheLastWorker) {
  // sched_process_exec's old_pid is the thread that exec'd; the old main
  // thread's sched_process_exit before it is the kernel's view, allowed.
  EXPECT_EQ(event_sequence(fixture("perf-relay-2.log")),
            "exec 23491 23491 former 23491 /usr/bin/sh\n"
            "exec 23491 23491 former 23491 /usr/bin/quarn-exec\n"
            "clone 23491 23493\n"
            "clone 23491 23494\n"
            "thread_exit 23491 23491\n"
            "thread_exit 23491 23493\n"
            "exec 23491 23491 former 23494 /usr/bin/quarn-probe\n"
            "process_exit 23491 0 status 42\n");
}

TEST(PerfLog, TheExecsPathIsTheOneGivenNotTheFileRun) {
  // sched_process_exec's filename is what execve was given: /proc/self/fd/7
  // for a memfd, the script for a script (the comms are the kernel's, "7"
  // and "probe-script"), whatever /proc/PID/exe then names.
  struct row {
    const char* log;
    const char* sequence;
  };
  const row rows[] = {
      {"perf-memfd-3.log",
       "exec 21990 21990 former 21990 /usr/bin/quarn-exec\n"
       "clone 21990 22002\n"
       "clone 21990 22003\n"
       "clone 21990 22005\n"
       "thread_exit 21990 21990\n"
       "thread_exit 21990 22002\n"
       "thread_exit 21990 22003\n"
       "exec 21990 21990 former 22005 /proc/self/fd/7\n"
       "process_exit 21990 0 status 42\n"},
      {"perf-script-3.log",
       "exec 24106 24106 former 24106 /usr/bin/quarn-exec\n"
       "clone 24106 24111\n"
       "clone 24106 24114\n"
       "clone 24106 24117\n"
       "thread_exit 24106 24106\n"
       "thread_exit 24106 24111\n"
       "thread_exit 24106 24114\n"
       "exec 24106 24106 former 24117 /tmp/quarn-check-XsKsqa/probe-script\n"
       "process_exit 24106 0 status 42\n"},
  };
  for (const row& r : rows)
    EXPECT_EQ(event_sequence(fixture(r.log)), r.sequence) << r.log;
}

TEST(PerfLog, FailedExecLinesOutOfOrderAreSortedByTime) {
  // perf writes each processor's buffer in turn: the group_dead exit comes
  // first in the file, last in time; the end is the abort's SIGABRT.
  event_list list = fixture("perf-failed-2.log");
  EXPECT_EQ(event_sequence(list),
            "exec 19536 19536 former 19536 /usr/bin/sh\n"
            "exec 19536 19536 former 19536 /usr/bin/quarn-exec\n"
            "clone 19536 19543\n"
            "clone 19536 19544\n"
            "exec_failed 19536 19544 errno 2\n"
            "thread_exit 19536 19544\n"
            "thread_exit 19536 19543\n"
            "process_exit 19536 0 signal 6\n");
  for (size_t i = 1; i < list.events.size(); ++i)
    EXPECT_GE(*list.events[i].time, *list.events[i - 1].time);
}

TEST(PerfLog, TheLoserOfARaceToExecFailsNothing) {
  // Two workers exec at once (race/3): the loser's execve returns E2BIG in
  // the kernel's eyes, and SIGKILL from the winner's exec is all its thread
  // sees next; it never returned, so no exec_failed.
  EXPECT_EQ(event_sequence(fixture("perf-race-3.log")),
            "exec 12749 12749 former 12749 /usr/bin/quarn-shapes\n"
            "clone 12749 12803\n"
            "clone 12749 12809\n"
            "clone 12749 12819\n"
            "thread_exit 12749 12819\n"
            "thread_exit 12749 12749\n"
            "thread_exit 12749 12803\n"
            "exec 12749 12749 former 12809 /usr/bin/quarn-probe\n"
            "process_exit 12749 0 status 42\n");
  // A failure the thread lives on from is one.
  event_list failed = parse_perf_log(
      "     1.000 ( 0.1 ms): sh/7 execve(filename: 0x1) = -1 ENOENT (No such "
      "file or directory)\n"
      "     2.000 (         ): sh/7 signal:signal_deliver(sig: 6)\n",
      "log");
  EXPECT_EQ(event_sequence(failed), "exec_failed 7 7 errno 2\n");
}

TEST(PerfLog, AWorkersExitGroupEndsTheMainThreadFirst) {
  // exit/3: the status is exit_group's 77; the kernel ends the old main
  // thread before the last worker, whose end is the group's.
  event_list list = fixture("perf-exit-3.log");
  ASSERT_FALSE(list.events.empty()) << event_sequence(list);
  EXPECT_EQ(event_sequence(list).substr(event_sequence(list).rfind("thread_exit 16456 16456")),
            "thread_exit 16456 16456\n"
            "process_exit 16456 0 status 77\n");
}

TEST(PerfLog, AThreadsEndAfterTheGroupsDeathGoesBeforeTheProcesssEnd) {
  // exit/3: worker 9's sched_process_exit has group_dead, but worker 8,
  // which left the group's count first, fires its tracepoint after it; the
  // process's end is last, at 8's time.
  event_list list = parse_perf_log(
      "     0.500 (         ): quarn-shapes/7 sched:sched_process_exec(filename: "
      "\"/usr/bin/quarn-shapes\", pid: 7 (quarn-shapes), old_pid: 7 (quarn-shapes))\n"
      "     0.600 ( 0.1 ms): quarn-shapes/7 clone3(uargs: 0x1, size: 88) = 8\n"
      "     0.700 ( 0.1 ms): quarn-shapes/7 clone3(uargs: 0x1, size: 88) = 9\n"
      "     1.000 ( 0.1 ms): quarn-shapes/8 exit_group(error_code: 77) = ?\n"
      "     1.100 (         ): quarn-shapes/7 sched:sched_process_exit(comm: "
      "\"quarn-shapes\", pid: 7 (quarn-shapes), prio: 120)\n"
      "     1.200 (         ): quarn-shapes/9 sched:sched_process_exit(comm: "
      "\"quarn-shapes\", pid: 9 (quarn-shapes), prio: 120, group_dead: 1)\n"
      "     1.300 (         ): quarn-shapes/8 sched:sched_process_exit(comm: "
      "\"quarn-shapes\", pid: 8 (quarn-shapes), prio: 120)\n",
      "log");
  EXPECT_EQ(event_sequence(list),
            "exec 7 7 former 7 /usr/bin/quarn-shapes\n"
            "clone 7 8\n"
            "clone 7 9\n"
            "thread_exit 7 7\n"
            "thread_exit 7 8\n"
            "process_exit 7 0 status 77\n");
  EXPECT_EQ(list.events.back().time, 0.0013);
}

TEST(PerfLog, TimesJustBeforePerfsFirstSampleKeepTheirOrder) {
  // zombie/3: the subject's start and first clone come a moment before
  // perf's first sample, printed as 2^64 ns less a few; the main thread's
  // end before the exec is the kernel's view.
  EXPECT_EQ(event_sequence(fixture("perf-zombie-3.log")),
            "exec 22636 22636 former 22636 /usr/bin/quarn-shapes\n"
            "clone 22636 22780\n"
            "clone 22636 22781\n"
            "clone 22636 22785\n"
            "thread_exit 22636 22636\n"
            "thread_exit 22636 22780\n"
            "thread_exit 22636 22781\n"
            "exec 22636 22636 former 22785 /usr/bin/quarn-probe\n"
            "process_exit 22636 0 status 42\n");
}

TEST(PerfLog, InAPidNamespaceTheTracepointsHostIdsBecomeTheLinesIds) {
  // reuse/3, perf inside the run's pid namespace: lines name threads 2 to 5,
  // the tracepoints' fields host ids 22503 to 22507. The exec'ing worker 5
  // (host 22506) never ends, so its old_pid is on no line: it is the one
  // thread of the process left. Its freed id 5 goes to the image's child,
  // whose exec and exit 42 are its own process's, not the old thread's; its
  // fork (clone without THREAD) is no thread's clone.
  EXPECT_EQ(event_sequence(fixture("perf-reuse-3.log")),
            "exec 2 2 former 2 /usr/bin/quarn-exec\n"
            "clone 2 3\n"
            "clone 2 4\n"
            "clone 2 5\n"
            "thread_exit 2 2\n"
            "thread_exit 2 3\n"
            "thread_exit 2 4\n"
            "exec 2 2 former 5 /usr/bin/quarn-shapes\n"
            "exec 5 5 former 5 /usr/bin/quarn-probe\n"
            "process_exit 5 0 status 42\n"
            "process_exit 2 0 status 42\n");
}

TEST(PerfLog, TracepointsAloneHaveNoDuration) {
  event_list list = parse_perf_log(
      "     0.091 quarn-exec/31819 signal:signal_deliver(sig: 2, code: 1, "
      "sa_handler: 945, sa_flags: 6)\n"
      "   999.129 quarn-probe/31795 signal:signal_deliver(sig: 9)\n"
      "   999.174 quarn-probe/31795 sched:sched_process_exit(comm: "
      "\"quarn-probe\", pid: 31795 (quarn-probe), "
      "prio: 120, group_dead: 1)\n",
      "log");
  EXPECT_EQ(event_sequence(list), "process_exit 31795 0 signal 9\n");
}

TEST(PerfLog, AttachedByPidTheThreadsItFoundAreTheProcesss) {
  // perf trace -p: the workers were made before it attached, so no clone
  // names their process; with one thread traced it prints no comm/TID.
  const attached_log rows[] = {
      {"perf-attached-worker-3.log", 31877, {31877, 31882, 31883, 31884},
       "thread_exit 31877 31883\n"
       "thread_exit 31877 31877\n"
       "thread_exit 31877 31884\n"
       "exec 31877 31877 former 31882 /work/wt/observers/build/default/bin/quarn-probe\n"
       "process_exit 31877 0 status 42\n"},
      {"perf-attached-main-0.log", 17479, {17479},
       "exec 17479 17479 former 17479 /work/wt/observers/build/default/bin/quarn-probe\n"
       "process_exit 17479 0 status 42\n"},
  };
  for (const attached_log& r : rows) {
    const std::string path = std::string(QUARN_KIT_FIXTURES) + "/" + r.log;
    EXPECT_EQ(event_sequence(read_attached_perf_log(path, r.pid, r.threads)), r.sequence)
        << r.log;
  }
  // Not attached, a line without comm/TID is no perf trace line it knows.
  const event_list unattached = fixture("perf-attached-main-0.log");
  ASSERT_FALSE(unattached.errors.empty());
  EXPECT_NE(unattached.errors.front().find("not a perf trace line"), std::string::npos);
}

TEST(PerfLog, UnusableLogsAreErrorsNamingTheFile) {
  EXPECT_EQ(event_sequence(parse_perf_log("", "log")),
            "error log: empty, no perf trace line\n");
  EXPECT_EQ(event_sequence(parse_perf_log("garbage\n", "log")),
            "error log:1: not a perf trace line: garbage\n");
  event_list missing = read_perf_log("/nonexistent/perf.log");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("/nonexistent/perf.log: missing"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn::kit
