// SPDX-License-Identifier: MIT
// The strace adapter on real logs of quarn-exec (strace 6.1 -f, with no time,
// -tt and -ttt, each with the subject as its own master; -k and -Z, of
// quarn-check's runs).
#include "strace_log.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "kit_test_support.h"

namespace quarn::kit {
namespace {

// The events of fixture NAME, which must hold no unusable line.
std::vector<event> fixture_events(const std::string& name) {
  event_list list =
      read_strace_log(std::string(QUARN_KIT_FIXTURES) + "/" + name);
  EXPECT_TRUE(list.errors.empty()) << list.errors.front();
  return list.events;
}

// The events of a list as one text, for a whole-sequence comparison.
std::string sequence(const std::vector<event>& events) {
  return testing::event_sequence({events, {}, {}});
}

TEST(StraceLog, RelayByTheLastWorkerIsOneExecWithItsFormerTid) {
  // The worker's execve is pending on 20086; "superseded by execve in pid
  // 20086" on the leader, then the leader's "execve resumed = 0".
  EXPECT_EQ(sequence(fixture_events("relay-3.log")),
            "exec 19962 19962 former 19962 /usr/bin/sh\n"
            "exec 19962 19962 former 19962 /usr/bin/quarn-exec\n"
            "clone 19962 20055\n"
            "clone 19962 20071\n"
            "clone 19962 20086\n"
            "thread_exit 19962 20071\n"
            "thread_exit 19962 20055\n"
            "exec 19962 19962 former 20086 /bin/true\n"
            "process_exit 19962 0 status 0\n");
}

TEST(StraceLog, AnAttachedLogTakesTheThreadsAtTheAttachAsTheSubjects) {
  // strace -f -p 17023 of a relay/3 whose workers 17024 to 17026 were made
  // before the attach: the log starts in their waits, with no clone.
  const std::string path = std::string(QUARN_KIT_FIXTURES) + "/relay-3-attached.log";
  const std::string attached =
      "thread_exit 17023 17024\n"
      "thread_exit 17023 17025\n"
      "exec 17023 17023 former 17026 /usr/bin/quarn-probe\n"
      "process_exit 17023 0 status 42\n";
  event_list list = read_attached_strace_log(path, 17023, {17023, 17024, 17025, 17026});
  ASSERT_TRUE(list.errors.empty()) << list.errors.front();
  EXPECT_EQ(sequence(list.events), attached);
  // Read as a log that starts at the exec, each worker is a process of its
  // own, and its end that process's exit.
  EXPECT_NE(sequence(read_strace_log(path).events), attached);
  EXPECT_NE(sequence(read_strace_log(path).events).find("process_exit 17024"), std::string::npos);
}

TEST(StraceLog, ExecByTheMainThreadWithWorkersAndClockTimes) {
  std::vector<event> events = fixture_events("main-3-tt.log");
  EXPECT_EQ(sequence(events),
            "exec 20361 20361 former 20361 /usr/bin/sh\n"
            "exec 20361 20361 former 20361 /usr/bin/quarn-exec\n"
            "clone 20361 20471\n"
            "clone 20361 20487\n"
            "clone 20361 20505\n"
            "thread_exit 20361 20505\n"
            "thread_exit 20361 20487\n"
            "thread_exit 20361 20471\n"
            "exec 20361 20361 former 20361 /bin/true\n"
            "process_exit 20361 0 status 0\n");
  // -tt: seconds of the day, in order.
  ASSERT_TRUE(events.front().time.has_value());
  EXPECT_NEAR(*events.front().time, 20 * 3600 + 16 * 60 + 17.183376, 1e-6);
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(*events[i].time, *events[i - 1].time) << i;
}

TEST(StraceLog, FailedExecAndAbortWithEpochTimes) {
  std::vector<event> events = fixture_events("failed-2-ttt.log");
  EXPECT_EQ(sequence(events),
            "exec 20175 20175 former 20175 /usr/bin/sh\n"
            "exec 20175 20175 former 20175 /usr/bin/quarn-exec\n"
            "clone 20175 20281\n"
            "clone 20175 20292\n"
            "exec_failed 20175 20292 errno 2\n"
            "thread_exit 20175 20292\n"
            "thread_exit 20175 20281\n"
            "process_exit 20175 0 signal 6\n");
  ASSERT_TRUE(events.back().time.has_value());
  EXPECT_NEAR(*events.back().time, 1798056977.177090, 1e-3);
}

TEST(StraceLog, StackTracesOfDashKAreSkipped) {
  // strace -f -k (here with -e trace=execve,clone,clone3,tgkill,tkill,
  // exit_group): each call is followed by its frames, " > /path(f+0x..)".
  EXPECT_EQ(sequence(fixture_events("strace-k-main-3.log")),
            "exec 19375 19375 former 19375 /usr/bin/quarn-exec\n"
            "clone 19375 19376\n"
            "clone 19375 19377\n"
            "clone 19375 19378\n"
            "thread_exit 19375 19377\n"
            "thread_exit 19375 19378\n"
            "thread_exit 19375 19376\n"
            "exec 19375 19375 former 19375 /usr/bin/quarn-probe\n"
            "process_exit 19375 0 status 42\n");
  // strace 6.1 -k itself stops after a worker's exec ("walk: cannot
  // initialize libunwind"): the log is read to where it ends.
  EXPECT_EQ(sequence(fixture_events("strace-k-relay-3.log")),
            "exec 19385 19385 former 19385 /usr/bin/quarn-exec\n"
            "clone 19385 19386\n"
            "clone 19385 19387\n"
            "clone 19385 19388\n"
            "thread_exit 19385 19387\n"
            "thread_exit 19385 19386\n"
            "exec 19385 19385 former 19388 /usr/bin/quarn-probe\n");
}

TEST(StraceLog, FailedCallsOnlyOfDashZAreSaidToLackTheExecs) {
  // strace -f -Z: ids on every line but the bare ")  = -1 EINTR" that ends
  // the call last shown unfinished; no exec or clone that succeeded.
  for (const char* name : {"strace-Z-relay-3.log", "strace-Z-failed-3.log"}) {
    event_list list =
        read_strace_log(std::string(QUARN_KIT_FIXTURES) + "/" + name);
    ASSERT_EQ(list.errors.size(), 1u) << name << "\n"
                                      << testing::event_sequence(list);
    EXPECT_NE(list.errors[0].find("every system call in it failed, as strace "
                                  "-Z logs them"),
              std::string::npos)
        << list.errors[0];
    EXPECT_EQ(list.errors[0].find("-f?"), std::string::npos) << list.errors[0];
  }
  // The bare continuation ends the call left unfinished last.
  event_list split = parse_strace_log(
      "100 execve(\"/x\", [\"x\"], 0x1 /* 1 var */ <unfinished ...>\n"
      "101 +++ exited with 0 +++\n"
      ")                                       = -1 ENOENT (No such file or "
      "directory)\n",
      "log");
  EXPECT_EQ(testing::event_sequence(split),
            "error log: every system call in it failed, as strace -Z logs them "
            "(failed calls only), so the execs and clones the events need are "
            "not in it: run strace without -Z\n"
            "process_exit 101 0 status 0\n"
            "exec_failed 100 100 errno 2\n");
}

TEST(StraceLog, LinesOfInterleavedProcessesKeepTheirOwnThreads) {
  // A forked child (no CLONE_THREAD) is a process of its own: its clone is
  // no event, its threads are its own, and its exit is its process_exit.
  std::string log =
      "100 execve(\"/bin/a\", [\"a\"], 0x1 /* 1 var */) = 0\n"
      "100 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD, "
      "child_tidptr=0x7f) = 200\n"
      "200 clone3({flags=CLONE_VM|CLONE_THREAD, child_tid=0x1}, 88 <unfinished "
      "...>\n"
      "100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_THREAD}, 88) = 101\n"
      "200 <... clone3 resumed> => {parent_tid=[201]}, 88) = 201\n"
      "201 +++ exited with 0 +++\n"
      "200 +++ killed by SIGKILL +++\n"
      "101 +++ exited with 0 +++\n"
      "100 +++ exited with 3 +++\n"
      "99   +++ exited with 0 +++\n";  // strace pads an id narrower than the
                                       // widest
  event_list list = parse_strace_log(log, "log");
  ASSERT_TRUE(list.errors.empty());
  EXPECT_EQ(sequence(list.events),
            "exec 100 100 former 100 /bin/a\n"
            "clone 100 101\n"
            "clone 200 201\n"
            "thread_exit 200 201\n"
            "process_exit 200 0 signal 9\n"
            "thread_exit 100 101\n"
            "process_exit 100 0 status 3\n"
            "process_exit 99 0 status 0\n");
  EXPECT_EQ(list.events[1].where, "log:4");
}

TEST(StraceLog, UnusableLogsAreErrorsNamingTheFile) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "log: empty, no strace line"},
      {"execve(\"/bin/a\", [\"a\"], 0x1) = 0\n",
       "log:1: no process id at the start of any line (was strace run with "
       "-f?)"},
      // -k without -f: frames follow each call, and no line has an id.
      {"execve(\"/bin/a\", [\"a\"], 0x1) = 0\n > /lib/ld.so(f+0x1) [0x2]\n"
       "brk(NULL) = 0x5\n",
       "log:1: no process id at the start of any line (was strace run with "
       "-f?)"},
      {"100 exit_group(0) = ?\nnot a line\n",
       "log:2: no process id at the start, which the other lines of this "
       "strace -f log have: not a line"},
  };
  for (const auto& c : cases) {
    event_list list = parse_strace_log(c.text, "log");
    ASSERT_FALSE(list.errors.empty()) << c.text;
    EXPECT_EQ(list.errors.front().rfind(c.error, 0), 0u) << list.errors.front();
  }
  // strace -ff's files, one per thread, are named as such.
  char folder[] = "/tmp/quarn-strace-ff-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string split = std::string(folder) + "/log";
  { std::ofstream(split + ".123") << "execve(\"/bin/a\", [\"a\"], 0x1) = 0\n"; }
  event_list per_thread = read_strace_log(split);
  ASSERT_EQ(per_thread.errors.size(), 1u);
  EXPECT_NE(per_thread.errors[0].find("strace -ff writes one file per thread"),
            std::string::npos)
      << per_thread.errors[0];
  std::filesystem::remove_all(folder);

  event_list missing = read_strace_log("/nonexistent/strace.log");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("/nonexistent/strace.log: missing"),
            std::string::npos);
}

TEST(StraceLog, SignalNames) {
  EXPECT_EQ(signal_number("SIGABRT"), SIGABRT);
  EXPECT_EQ(signal_number("SIGALRM"), SIGALRM);
  EXPECT_EQ(signal_number("SIGKILL"), SIGKILL);
  EXPECT_EQ(signal_number("SIGRT_2"), 34);
  EXPECT_EQ(signal_number("NOSUCH"), 0);
}

}  // namespace
}  // namespace quarn::kit
