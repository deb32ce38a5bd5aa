// SPDX-License-Identifier: MIT
// kit/converters/bpftrace-events without BPF: a stand-in bpftrace
// (fixtures/fake-bpftrace) replays real output of bpftrace 0.17, out of order
// across processors as it came, and the wrapper's events must pass the kit's
// checks of the run it came from. The fixtures are the {events}.bpftrace
// files the wrapper left in runs of quarn-check --adapter events (as root)
// of relay/100, failed/3, race/3 and reuse/3, with the subject's host pid
// replaced by PID and the build's folder by /usr/bin. Where bpftrace cannot
// start or attach, the command never runs and the wrapper says why, with
// status 77.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "events.h"
#include "events_check.h"
#include "kit_test_support.h"
#include "proc.h"

namespace quarn::kit {
namespace {

using testing::command_output;

const std::string wrapper =
    std::string(QUARN_KIT_SOURCES) + "/converters/bpftrace-events";
const std::string fixtures = QUARN_KIT_FIXTURES;

// A temporary folder for one test, removed at its end.
class folder {
 public:
  folder() {
    char name[] = "/tmp/quarn-kit-bpftrace-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~folder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the wrapper with ENVIRONMENT (assignments for env) on the shell
// command SCRIPT, its events into FOLDER/events; its standard error into
// ERRORS; returns its status (128 + the signal if one ended it).
int run_wrapper(const std::string& environment, const folder& dir,
                const std::string& script, std::string& errors) {
  int status = -1;
  command_output("exec env " + environment + " " + wrapper + " " + dir.path() +
                     "/events -- /bin/sh -c '" + script + "' 2>" + dir.path() +
                     "/stderr",
                 &status);
  errors = read_file(dir.path() + "/stderr");
  return status;
}

// The threads the clone lines of bpftrace output FIXTURE name, in order.
std::vector<pid_t> cloned_threads(const std::string& fixture) {
  std::istringstream lines(read_file(fixtures + "/" + fixture));
  std::vector<pid_t> threads;
  std::string kind, pid, line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long nsecs;
    pid_t tid;
    if (fields >> kind >> nsecs >> pid >> tid && kind == "clone")
      threads.push_back(tid);
  }
  return threads;
}

struct replay_case {
  const char* name;
  const char* fixture;  // bpftrace's lines, the subject's pid as PID
  const char* script;   // the child: writes its pid, ends as the run did
  const char* start;    // the subject's first image
  const char* image;    // the path its worker's exec names
  pid_t exec_tid;       // the worker that exec'd (or tried to)
  bool exec_fails;
  ending end;
  bool race;           // quarn-shapes' race: the last two workers both exec
  const char* child;   // reuse's: the path the process the image forks execs
};

// The case's name, for gtest's messages.
void PrintTo(const replay_case& c, std::ostream* out) { *out << c.name; }

class Replay : public ::testing::TestWithParam<replay_case> {};

TEST_P(Replay, TheEventsPassTheKitsChecksOfTheirRun) {
  const replay_case& c = GetParam();
  folder dir;
  ASSERT_FALSE(dir.path().empty());
  std::string errors;
  int status = run_wrapper(
      "PATH=" + fixtures + "/fake-bpftrace:/usr/bin:/bin " +
          "QUARN_BPFTRACE_LINES=" + fixtures + "/" + c.fixture,
      dir, std::string("echo $$ >") + dir.path() + "/pid; " + c.script, errors);
  // The wrapper ends as its child did.
  EXPECT_EQ(status, c.end.by_signal ? 128 + c.end.number : c.end.number)
      << errors;

  run_facts facts;
  facts.pid = atoi(read_file(dir.path() + "/pid").c_str());
  ASSERT_GT(facts.pid, 0) << errors;
  facts.start_path = c.start;
  facts.generations.push_back({cloned_threads(c.fixture), c.exec_tid, c.image, c.exec_fails});
  if (c.race) {
    std::vector<pid_t>& workers = facts.generations[0].workers;
    facts.generations[0].racers.assign(workers.end() - 2, workers.end());
  }
  facts.end = c.end;
  // Its id is a host id the kit cannot know: its exec's path names it.
  if (c.child != nullptr) facts.child = child_facts{0, c.child, c.end};
  ASSERT_FALSE(facts.generations[0].workers.empty());
  event_list list = read_events_file(dir.path() + "/events");
  ASSERT_TRUE(list.errors.empty()) << list.errors[0] << "\n" << errors;
  std::string all = read_file(dir.path() + "/events");
  for (const failure& f : check_events(list.events, facts))
    ADD_FAILURE() << f.what << ": expected " << f.expected << ", seen "
                  << f.seen << "\nevents:\n"
                  << all << "wrapper's standard error: " << errors;
  // bpftrace's own lines are kept beside the events.
  EXPECT_NE(read_file(dir.path() + "/events.bpftrace").find("clone "),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    BpftraceEvents, Replay,
    ::testing::Values(
        // The last of 100 workers execs: 99 siblings and the old main thread
        // end first, some lines of them out of time order.
        replay_case{"relay_100", "bpftrace-relay-100.txt", "exit 42",
                    "/usr/bin/quarn-exec", "/usr/bin/quarn-probe", 12313, false,
                    {false, 42}, false, nullptr},
        // The exec fails and the process aborts: every thread ends, a worker
        // first, and the main thread's end is the process's.
        replay_case{"failed_3", "bpftrace-failed-3.txt", "kill -ABRT $$",
                    "/usr/bin/quarn-exec", "/nonexistent", 12344, true,
                    {true, SIGABRT}, false, nullptr},
        // Two workers exec at once: the loser's execve returns 513
        // (ERESTARTSYS) as the winner's exec kills it, which is no failure;
        // either may win, and this time the first did.
        replay_case{"race_3", "bpftrace-race-3.txt", "exit 42",
                    "/usr/bin/quarn-shapes", "/usr/bin/quarn-probe", 0, false,
                    {false, 42}, true, nullptr},
        // The image a worker's exec makes forks a child that execs the
        // probe and exits 42: its events are its own process's, under its
        // own id, before the subject's end.
        replay_case{"reuse_3", "bpftrace-reuse-3.txt", "exit 42",
                    "/usr/bin/quarn-exec", "/usr/bin/quarn-shapes", 12410, false,
                    {false, 42}, false, "/usr/bin/quarn-probe"}),
    [](const ::testing::TestParamInfo<replay_case>& info) {
      return info.param.name;
    });

struct unable_case {
  const char* name;
  const char* environment;
  const char* message;  // what the wrapper's standard error must say
};

void PrintTo(const unable_case& c, std::ostream* out) { *out << c.name; }

class Unable : public ::testing::TestWithParam<unable_case> {};

TEST_P(Unable, TheCommandNeverRunsAndTheWrapperSaysWhyWith77) {
  const unable_case& c = GetParam();
  folder dir;
  ASSERT_FALSE(dir.path().empty());
  std::string errors;
  int status = run_wrapper(c.environment, dir,
                           "echo ran >" + dir.path() + "/ran", errors);
  EXPECT_EQ(status, 77) << errors;
  EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ran"))
      << "the command ran";
}

INSTANTIATE_TEST_SUITE_P(
    BpftraceEvents, Unable,
    ::testing::Values(
        unable_case{"no_bpftrace", "PATH=/nonexistent",
                    "cannot start bpftrace"},
        unable_case{
            "cannot_attach",
            "PATH=" QUARN_KIT_FIXTURES "/fake-bpftrace:/usr/bin:/bin "
            "QUARN_BPFTRACE_FAIL=no\\ BPF\\ here",
            "could not attach its tracepoints here (root and BPF needed): "
            "ERROR: no BPF here"}),
    [](const ::testing::TestParamInfo<unable_case>& info) {
      return info.param.name;
    });

TEST(BpftraceEvents, WithoutACommandItIsAUsageError) {
  int status = -1;
  std::string said =
      command_output(wrapper + " /tmp/unused-events -- 2>&1", &status);
  EXPECT_EQ(status, 2) << said;
  EXPECT_NE(
      said.find("usage: bpftrace-events EVENTS-FILE [--] PROGRAM ARGS..."),
      std::string::npos)
      << said;
}

}  // namespace
}  // namespace quarn::kit
