// SPDX-License-Identifier: MIT
// The probe's line parsed back, from quarn-probe itself and from text.
#include "probe_line.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include "kit_test_support.h"

#include "master.h"

namespace quarn::kit {
namespace {

using testing::command_output;

TEST(ProbeLine, TheProbeReportsItsOwnState) {
  // Started by a master as the subject would leave it: SIGINT blocked, a
  // 5-second alarm (armed in the child just before the exec), and nothing
  // open but 0 to 2 whatever the test runner was given.
  start_options options;
  options.blocked = {SIGINT};
  options.before_exec = [] {
    alarm(5);
    close_range(3, ~0U, 0);
  };
  subject probe = spawn(QUARN_PROBE, {"quarn-probe", "tok en,%"}, options);
  auto line = probe.read_line(after(std::chrono::seconds(30)));
  auto status = probe.wait_exit(after(std::chrono::seconds(30)));
  ASSERT_TRUE(line.has_value())
      << "stderr: " << probe.read_error(after(std::chrono::seconds(1)));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == probe_status)
      << *status;
  std::string error;
  auto state = parse_probe_line(*line, error);
  ASSERT_TRUE(state.has_value()) << error << ": " << *line;
  EXPECT_EQ(state->token, "tok en,%");
  EXPECT_EQ(state->pid, probe.pid());
  EXPECT_EQ(state->tid, probe.pid());
  EXPECT_EQ(state->tasks, std::vector<pid_t>{probe.pid()});
  EXPECT_EQ(state->comm, "quarn-probe");
  EXPECT_EQ(state->ppid, getpid());
  EXPECT_EQ(state->blocked, std::vector<int>{SIGINT});
  EXPECT_TRUE(state->pending.empty());
  EXPECT_GT(state->alarm, 3.0);
  EXPECT_LE(state->alarm, 5.0);
  ASSERT_EQ(state->descriptors.size(), 3u) << *line;
  EXPECT_EQ(state->descriptors[0].second, "/dev/null");
  EXPECT_EQ(state->descriptors[1].second.rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(state->descriptors[2].second.rfind("pipe:[", 0), 0u);
}

TEST(ProbeLine, WithoutAPendingAlarmWaitAlarmEndsAtOnce) {
  subject probe = spawn(QUARN_PROBE, {"quarn-probe", "--wait-alarm", "t"});
  auto status = probe.wait_exit(after(std::chrono::seconds(30)));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) &&
              WEXITSTATUS(*status) == probe_status_no_alarm)
      << *status;
}

TEST(ProbeLine, ParsesFieldsAfterAToolsTextAndDecodesThem) {
  std::string error;
  auto state = parse_probe_line(
      "[gdb] quarn-probe: token=a%20b pid=7 tid=7 tasks=7,8 comm=x%2Cy "
      "exe=/a%25b ppid=1 blocked=2,10 "
      "pending=- alarm=1.500000 "
      "fds=0:/dev/null,1:/dev/pts/1,2:pipe:[9],3:/tmp/log%20file",
      error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_EQ(state->token, "a b");
  EXPECT_EQ(state->tasks, (std::vector<pid_t>{7, 8}));
  EXPECT_EQ(state->comm, "x,y");
  EXPECT_EQ(state->exe, "/a%b");
  EXPECT_EQ(state->blocked, (std::vector<int>{2, 10}));
  EXPECT_DOUBLE_EQ(state->alarm, 1.5);
  ASSERT_EQ(state->descriptors.size(), 4u);
  EXPECT_EQ(state->descriptors[2].second, "pipe:[9]");
  EXPECT_EQ(state->descriptors[3],
            (std::pair<int, std::string>{3, "/tmp/log file"}));
}

TEST(ProbeLine, ALineCutShortOrMalformedIsNoState) {
  const char* lines[] = {
      "no mark here",
      "quarn-probe: token=t pid=7 tid=7 tasks=7 comm=c exe=/e ppid=1 blocked=2",
      "quarn-probe: token=t pid=x tid=7 tasks=7 comm=c exe=/e ppid=1 blocked=2 "
      "pending=- alarm=0.0 fds=-",
      "quarn-probe: token=t pid=7 tid=7 tasks=7,y comm=c exe=/e ppid=1 "
      "blocked=2 pending=- alarm=0.0 fds=-",
      "quarn-probe: token=t pid=7 tid=7 tasks=7 comm=c exe=/e ppid=1 blocked=2 "
      "pending=- alarm=soon fds=-",
      "quarn-probe: token=t pid=7 tid=7 tasks=7 comm=c exe=/e ppid=1 blocked=2 "
      "pending=- alarm=0.0 fds=0",
      "quarn-probe: token=t pid=7 tid=7 tasks=7 comm=c exe=/e ppid=1 blocked=2 "
      "pending=- alarm=0.0 fds=- stray",
  };
  for (const char* line : lines) {
    std::string error;
    EXPECT_FALSE(parse_probe_line(line, error).has_value()) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(ProbeBinary, NeedsOnlyTheCLibrary) {
  // Like quarn-exec: its one library is the C library (and the loader).
  std::string needed = command_output(std::string("readelf -dW ") +
                                      QUARN_PROBE + " | grep NEEDED");
  ASSERT_FALSE(needed.empty()) << "readelf failed";
  EXPECT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  size_t count = 0;
  for (size_t at = 0; (at = needed.find("NEEDED", at)) != std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, 1u) << needed;
  std::string libraries = command_output(std::string("ldd ") + QUARN_PROBE);
  for (const char* runtime : {"libstdc++", "libgcc_s", "libm."})
    EXPECT_EQ(libraries.find(runtime), std::string::npos) << runtime << " in:\n"
                                                          << libraries;
  // No static constructors beyond the C runtime's own.
  std::string sections =
      command_output(std::string("readelf -SW ") + QUARN_PROBE);
  EXPECT_EQ(sections.find(".gcc_except_table"), std::string::npos) << sections;
}

}  // namespace
}  // namespace quarn::kit
