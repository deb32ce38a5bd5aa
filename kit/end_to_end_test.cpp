// SPDX-License-Identifier: MIT
// quarn-check as a user runs it: bare, under strace -f with its adapter, and
// under bpftrace through its wrapper, over every scenario; every one must pass.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kit_test_support.h"
#include "proc.h"

namespace {

using quarn::read_file;
using quarn::kit::testing::command_output;

// Runs quarn-check with ARGUMENTS and expects every scenario to pass: exit
// status 0, ten "ok" test points, and a JSON verdict of "pass" for each.
void expect_all_pass(const std::string& arguments) {
  char folder[] = "/tmp/quarn-kit-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string json_file = std::string(folder) + "/verdicts.json";
  const std::string errors = std::string(folder) + "/stderr";
  int status = -1;
  std::string output =
      command_output(std::string(QUARN_CHECK) + " --json " + json_file + " " +
                         arguments + " 2>" + errors,
                     &status);
  std::string stderr_text = read_file(errors);
  EXPECT_EQ(status, 0) << output << stderr_text;
  EXPECT_EQ(output.rfind("TAP version 13\n1..10\n", 0), 0u) << output;
  size_t oks = 0;
  for (size_t at = 0; (at = output.find("\nok ", at)) != std::string::npos;
       ++at)
    ++oks;
  EXPECT_EQ(oks, 10u) << output;
  EXPECT_EQ(output.find("not ok"), std::string::npos) << output;
  auto verdicts = nlohmann::json::parse(read_file(json_file), nullptr, false);
  ASSERT_FALSE(verdicts.is_discarded()) << read_file(json_file);
  ASSERT_EQ(verdicts["scenarios"].size(), 10u);
  for (const auto& scenario : verdicts["scenarios"]) {
    EXPECT_EQ(scenario["verdict"], "pass") << scenario.dump(1);
    ASSERT_EQ(scenario["observations"].size(), 1u);
    EXPECT_FALSE(scenario["observations"][0]["lines"].empty());
  }
  // One summary line per scenario on standard error.
  size_t summaries = 0;
  for (size_t at = 0;
       (at = stderr_text.find("quarn-check: ", at)) != std::string::npos; ++at)
    ++summaries;
  EXPECT_EQ(summaries, 10u) << stderr_text;
  std::filesystem::remove_all(folder);
}

TEST(EndToEnd, EveryScenarioPassesBare) { expect_all_pass(""); }

TEST(EndToEnd, EveryScenarioPassesUnderStraceWithItsAdapter) {
  if (system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  expect_all_pass("--adapter strace strace -f -o '{log}'");
}

TEST(EndToEnd, EveryScenarioPassesUnderTheEventsConverterOfTheManualPage) {
  if (system("strace -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace is not installed";
  expect_all_pass(std::string("--adapter events ") + QUARN_KIT_SOURCES +
                  "/strace-events '{events}'");
}

TEST(EndToEnd, EveryScenarioPassesUnderBpftraceThroughItsWrapper) {
  // The wrapper's own answer on a command that does nothing: 77 with
  // bpftrace's message where it cannot attach (not root, no BPF).
  const std::string wrapper =
      std::string(QUARN_KIT_SOURCES) + "/bpftrace-events";
  char folder[] = "/tmp/quarn-kit-e2e-bpftrace-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  int status = -1;
  std::string said =
      command_output(wrapper + " " + folder + "/events -- true 2>&1", &status);
  std::filesystem::remove_all(folder);
  if (status == 77)
    GTEST_SKIP() << "bpftrace cannot attach tracepoints here: " << said;
  ASSERT_EQ(status, 0) << said;
  expect_all_pass("--adapter events " + wrapper + " '{events}'");
}

TEST(EndToEnd, TheBpftraceAdapterIsAUsageErrorThatNamesTheWrapper) {
  int status = -1;
  std::string said = command_output(std::string(QUARN_CHECK) +
                                        " --adapter bpftrace bpftrace -o "
                                        "'{log}' -e 'BEGIN {}' 2>&1 >/dev/null",
                                    &status);
  EXPECT_EQ(status, 2) << said;
  EXPECT_NE(said.find("--adapter events kit/bpftrace-events {events}"),
            std::string::npos)
      << said;
}

TEST(EndToEnd, AToolThatNeverStartsTheSubjectIsKilledWithWhatItStarted) {
  // The tool starts a sleeper in its own session, then sleeps itself; at
  // the deadline both go, and the verdict says what the run waited for.
  const std::string marker = "1000." + std::to_string(getpid());
  int status = -1;
  std::string output = command_output(
      std::string(QUARN_CHECK) +
          " --timeout 1 --scenario relay/3 sh -c "
          "'setsid sleep " +
          marker + " & sleep " + marker + "; exec \"$@\"' sh 2>/dev/null",
      &status);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("not ok 1 - relay/3"), std::string::npos) << output;
  EXPECT_NE(output.find("timed out waiting for the subject's start-up lines"),
            std::string::npos)
      << output;
  // Nothing with the marker may be left (pgrep only reads /proc; the
  // bracket keeps it from matching the shell that runs it).
  std::string left = command_output("pgrep -f 'slee[p] " + marker + "'");
  EXPECT_EQ(left, "") << "left running: " << left;
}

}  // namespace
