// SPDX-License-Identifier: MIT
// The trace lines as the driver reads them: each image's start-up ends at
// its own first wait, never at the wait its predecessor went back to after
// a relay, and the workers are the current image's.
#include <gtest/gtest.h>

#include "trace_lines.h"

namespace quarn {
namespace {

// The lines of one image of process 7 with workers 8 and 9, up to its
// first wait.
std::vector<std::string> start_up(const std::string& exe) {
  return {"7.7: nr_threads = 2",
          "7.7: master pid = 1",
          "7.7: master sig = 12",
          "7.7: timeout = 0",
          "7.7: exec exe = " + exe,
          "7.7: creating 2 threads",
          "7.8: created",
          "7.9: created",
          "7.7: send sig 12 to pid 1",
          "7.7: calling sigsuspend"};
}

TEST(TraceReader, EachImagesStartUpEndsAtItsOwnFirstWait) {
  trace_reader reader;
  std::vector<std::string> lines = start_up("/bin/quarn-exec");
  // After the relay the first image waits again, then its worker execs.
  for (const char* more : {"7.7: random 9", "7.7: calling sigsuspend",
                           "7.9: exec /bin/quarn-exec"})
    lines.push_back(more);
  for (std::string& line : start_up("/bin/probe")) lines.push_back(line);
  std::vector<size_t> ends;
  for (size_t i = 0; i < lines.size(); ++i)
    if (reader.take(lines[i])) ends.push_back(i);
  EXPECT_EQ(ends, (std::vector<size_t>{9, 22}));
  ASSERT_EQ(reader.images().size(), 2u);
  EXPECT_EQ(reader.images()[0].size(), 13u);
  EXPECT_EQ(reader.pid(), 7);
  EXPECT_EQ(reader.workers(), (std::vector<pid_t>{8, 9}));
}

TEST(TraceReader, OtherTextIsPassedOverAndAWaitBeforeTheSendIsNoEnd) {
  trace_reader reader;
  EXPECT_FALSE(reader.take("a tool's own line"));
  EXPECT_FALSE(reader.take("7.7: nr_threads = 0"));
  EXPECT_FALSE(reader.take("7.7: calling sigsuspend"));
  EXPECT_FALSE(reader.take("7.7x: send sig 12 to pid 1"));
  EXPECT_FALSE(reader.take("7.7: creating 0 threads"));
  EXPECT_TRUE(reader.take("7.7: send sig 12 to pid 1") ||
              reader.take("7.7: calling sigsuspend"));
  EXPECT_TRUE(reader.workers().empty());
}

// gdb writes the "[" of "[Thread 0x7f… (LWP 7) exited]" on its own, so the
// subject's next line can come after it on the same line of the terminal.
TEST(TraceReader, ALineOfTheProcessAfterAToolsTextIsTaken) {
  trace_reader reader;
  EXPECT_FALSE(reader.take("[7.7: nr_threads = 2"));  // no process known yet
  std::vector<std::string> lines = start_up("/bin/probe");
  lines[7] = "[7.9: created";
  lines.insert(lines.begin() + 8, "Thread 0x7ffff7dd1740 (LWP 8) exited]");
  lines.push_back("[17.9: random 9");    // another process: 17, not 7
  lines.push_back("x27.9: random 9");
  lines.push_back("[Thread 0x1 (LWP 9) exited]7.9: exec /bin/probe");
  for (const std::string& line : lines) reader.take(line);
  ASSERT_EQ(reader.images().size(), 1u);
  EXPECT_EQ(reader.workers(), (std::vector<pid_t>{8, 9}));
  EXPECT_EQ(reader.images()[0].size(), 11u);
  EXPECT_EQ(reader.images()[0].back().message, "exec /bin/probe");
}

}  // namespace
}  // namespace quarn
