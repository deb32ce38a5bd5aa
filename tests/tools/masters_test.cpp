// SPDX-License-Identifier: MIT
// The example masters in examples/, run as a suite would run them, each
// against the program under test: a run passes when the master's own checks
// (a worker's exec, the new image's pid, mask and status) all passed.
#include <stdlib.h>

#include <regex>

#include "stress_support.h"

namespace quarn::stress {
namespace {

// Runs the master ARGV, with TOOL_NAME found on PATH as its interpreter,
// 20 times or more within the budget and checks each run: status 0 and
// exactly LINES lines, each matching RESULT. NAME labels the figures.
void run_master(const std::string& tool_name, const std::vector<std::string>& argv,
                const std::regex& result, size_t lines, const std::string& name) {
  const std::string tool = find_tool(tool_name);
  if (tool.empty()) GTEST_SKIP() << tool_name << " is not installed; .ci/run installs it";
  // The masters find the program here; without bytecode files in the tree.
  setenv("QUARN_EXEC", subject_path().c_str(), 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  budget limits = within(20, 30, 20s, 20s);
  limits.most_hangs = 1;
  figures seen;
  while (limits.another(seen)) {
    const long trial = seen.trials++;
    subject master = spawn(tool, argv);
    auto output = master.read_lines(limits.step(15s));
    auto status = master.wait_exit(limits.step(15s));
    const std::string error = master.read_error(limits.step(5s));
    seen.expect_ending(status, "exit 0", trial, "the master ");
    if (status && *status != 0) seen.example(trial, "its standard error: " + error);
    for (const std::string& line : output) {
      if (std::regex_match(line, result)) continue;
      ++seen.malformed;
      seen.example(trial, "unexpected line [" + line.substr(0, 200) + "]");
    }
    if (output.size() != lines) {
      ++seen.wrong;
      seen.example(trial, std::to_string(output.size()) + " lines, not " + std::to_string(lines));
    }
  }
  seen.print(name);
  EXPECT_GE(seen.trials, limits.least) << "the time budget ran out first";
  seen.expect_clean(name);
}

TEST(Masters, Bash) {
  run_master("bash", {"bash", QUARN_EXAMPLES "/master.sh", subject_path()},
             std::regex("ok: worker [0-9]+ of [0-9]+ issued the exec; new image pid [0-9]+, "
                        "SigBlk 0000000000000(002|202), status 0"),
             1, "the bash master");
}

// Debian's pytest, on Debian's python3.
TEST(Masters, Pytest) {
  run_master("pytest-3",
             {"pytest-3", "-q", "--color=no", "-p", "no:cacheprovider", QUARN_EXAMPLES "/test_master.py"},
             std::regex("\\. +\\[100%\\]|1 passed in [0-9.]+s"), 2,
             "the pytest master");
}

}  // namespace
}  // namespace quarn::stress
