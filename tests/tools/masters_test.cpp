// SPDX-License-Identifier: MIT
// The example masters in examples/, run as a suite would run them, each
// against the program under test: a run passes when the master's own checks
// (a worker's exec, the new image's pid, mask and status) all passed.
#include <stdlib.h>

#include <regex>

#include "subject.h"
#include "system.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// Runs the master ARGV, with TOOL_NAME found on PATH as its interpreter,
// 20 times or more (up to 30 within 20 s) and checks each run: status 0 and
// exactly LINES lines, each matching RESULT. NAME labels the figures.
void run_master(const std::string& tool_name, const std::vector<std::string>& argv,
                const std::regex& result, size_t lines, const std::string& name) {
  const std::string tool = find_tool(tool_name);
  if (tool.empty()) GTEST_SKIP() << tool_name << " is not installed; .ci/run installs it";
  // The masters find the program here; without bytecode files in the tree.
  setenv("QUARN_EXEC", subject_path().c_str(), 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  run_trials(name, {.least = 20, .most = 30, .extra_time = 20s, .most_hangs = 1},
             [&](figures& seen, long trial) {
    subject master = spawn(tool, argv);
    auto output = master.read_lines(after(15s));
    auto status = master.wait_exit(after(15s));
    const std::string error = master.read_error(after(5s));
    seen.expect_ending(status, "exit 0", trial, "the master ");
    if (status && *status != 0) seen.example(trial, "its standard error: " + error);
    for (const std::string& line : output) {
      if (std::regex_match(line, result)) continue;
      ++seen.malformed;
      seen.example(trial, "unexpected line [" + line.substr(0, 200) + "]");
    }
    seen.expect(output.size() == lines, trial,
                std::to_string(output.size()) + " lines, not " + std::to_string(lines) + "; " +
                    describe_run(status, error, output));
  });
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
}  // namespace quarn::testing
