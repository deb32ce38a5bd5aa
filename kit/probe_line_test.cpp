// SPDX-License-Identifier: MIT
// quarn-probe and its line parsed back: the probe run by a master in a
// known state, its options, and the parser on lines from text.
#include "probe_line.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "kit_test_support.h"

#include "master.h"

namespace quarn::kit {
namespace {

using testing::command_output;

// A handler of the test's own, which a child must not take with it.
void test_handler(int) {}

TEST(ProbeLine, TheProbeReportsItsOwnState) {
  // Started by a master as an image may inherit it: SIGINT blocked, SIGURG
  // blocked and pending, SIGHUP ignored, a 5-second alarm and a variable of
  // the tests' own, and nothing open but 0 to 2 whatever the test runner was
  // given; the same whether the child has a copy of the master's memory or
  // shares it until its exec (whose hook may then only make system calls:
  // the variable is added to its environment instead of set by the hook).
  // Either way the master keeps its own mask and handlers.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "memory shared until the exec" : "memory copied");
    struct sigaction own {};
    own.sa_handler = test_handler;
    sigemptyset(&own.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGUSR2, &own, &before), 0);
    sigset_t mask_before, mask_after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
    start_options options;
    options.blocked = {SIGINT};
    options.pending = {SIGURG};
    options.ignored = {SIGHUP};
    options.shared_memory = shared;
    if (shared) {
      options.environment_added = {"QUARN_PROBE_MARK=a b=c,d"};
      options.before_exec = [] {
        alarm(5);
        close_range(3, ~0U, 0);
      };
    } else {
      options.before_exec = [] {
        alarm(5);
        if (setenv("QUARN_PROBE_MARK", "a b=c,d", 1) != 0) _exit(126);
        close_range(3, ~0U, 0);
      };
    }
    subject probe = spawn(QUARN_PROBE, {"named", "tok en,%", "-", ""}, options);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGUSR2, &before, &now), 0);
    EXPECT_EQ(now.sa_handler, test_handler) << "the master's handler was reset";
    // (spawn blocks the readiness signal, for sigtimedwait to take it)
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal == readiness_signal()) continue;
      EXPECT_EQ(sigismember(&mask_before, signal), sigismember(&mask_after, signal))
          << "the master's mask changed at signal " << signal;
    }
    auto line = probe.read_line(after(std::chrono::seconds(30)));
    auto status = probe.wait_exit(after(std::chrono::seconds(30)));
    ASSERT_TRUE(line.has_value())
        << "stderr: " << probe.read_error(after(std::chrono::seconds(1)));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == probe_status)
        << *status;
    EXPECT_EQ(line->rfind(probe_mark, 0), 0u) << *line;
    std::string error;
    auto state = parse_probe_line(*line, error);
    ASSERT_TRUE(state.has_value()) << error << ": " << *line;
    EXPECT_EQ(state->token, "tok en,%");
    EXPECT_EQ(state->pid, probe.pid());
    EXPECT_EQ(state->tid, probe.pid());
    EXPECT_EQ(state->tasks, std::vector<pid_t>{probe.pid()});
    EXPECT_EQ(state->comm, "quarn-probe");
    EXPECT_EQ(state->execfn, QUARN_PROBE);
    EXPECT_EQ(state->ppid, getpid());
    EXPECT_EQ(state->blocked, (std::vector<int>{SIGINT, SIGURG}));
    EXPECT_EQ(state->pending, std::vector<int>{SIGURG});
    EXPECT_EQ(state->ignored, std::vector<int>{SIGHUP});
    EXPECT_GT(state->alarm, 3.0);
    EXPECT_LE(state->alarm, 5.0);
    ASSERT_EQ(state->descriptors.size(), 3u) << *line;
    EXPECT_EQ(state->descriptors[0].second, "/dev/null");
    EXPECT_EQ(state->descriptors[1].second.rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(state->descriptors[2].second.rfind("pipe:[", 0), 0u);
    // Every argument as given, a lone "-" and an empty one among them.
    EXPECT_EQ(state->argv,
              (std::vector<std::string>{"named", "tok en,%", "-", ""}));
    EXPECT_EQ(state->env, std::vector<std::string>{"QUARN_PROBE_MARK=a b=c,d"});
  }
}

TEST(ProbeLine, WithoutAPendingAlarmWaitAlarmEndsAtOnce) {
  subject probe = spawn(QUARN_PROBE, {"quarn-probe", "--wait-alarm", "t"});
  auto line = probe.read_line(after(std::chrono::seconds(30)));
  auto status = probe.wait_exit(after(std::chrono::seconds(30)));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) &&
              WEXITSTATUS(*status) == probe_status_no_alarm)
      << *status;
  // The option is no argument of the probe's: the token comes after it.
  std::string error;
  ASSERT_TRUE(line.has_value());
  auto state = parse_probe_line(*line, error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_EQ(state->token, "t");
}

TEST(ProbeLine, AsAScriptsInterpreterItsOptionsFollowTheScript) {
  // The kernel runs "#!PROBE" as PROBE SCRIPT ARGS...: the option and the
  // token come after the script, which the exec named (execfn).
  char folder[] = "/tmp/quarn-probe-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/a-script";
  FILE* file = fopen(script.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fprintf(file, "#!%s\n", QUARN_PROBE);
  ASSERT_EQ(fclose(file), 0);
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  subject probe = spawn(script, {"named", "--wait-alarm", "t"});
  auto line = probe.read_line(after(std::chrono::seconds(30)));
  auto status = probe.wait_exit(after(std::chrono::seconds(30)));
  unlink(script.c_str());
  rmdir(folder);
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) &&
              WEXITSTATUS(*status) == probe_status_no_alarm)
      << *status;
  std::string error;
  auto state = parse_probe_line(*line, error);
  ASSERT_TRUE(state.has_value()) << error << ": " << *line;
  EXPECT_EQ(state->token, "t");
  EXPECT_EQ(state->execfn, script);
  EXPECT_EQ(state->comm, "a-script");
  EXPECT_EQ(canonical(state->exe), canonical(QUARN_PROBE));
  EXPECT_EQ(state->argv, (std::vector<std::string>{QUARN_PROBE, script,
                                                   "--wait-alarm", "t"}));
}

TEST(ProbeLine, WithWaitOnlyASignalEndsIt) {
  subject probe = spawn(QUARN_PROBE, {"quarn-probe", "--wait", "t"});
  auto line = probe.read_line(after(std::chrono::seconds(30)));
  ASSERT_TRUE(line.has_value());
  // Its line is out, and the probe still runs: it waits, in pause().
  EXPECT_FALSE(probe.wait_exit(after(std::chrono::milliseconds(0)))
                   .has_value());
  probe.signal_process(SIGTERM);
  auto status = probe.wait_exit(after(std::chrono::seconds(30)));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM)
      << *status;
}

TEST(ProbeLine, ALineItCannotWriteEndsInItsOwnStatus) {
  start_options options;
  options.output = output_to::full;
  subject probe = spawn(QUARN_PROBE, {"quarn-probe", "t"}, options);
  auto status = probe.wait_exit(after(std::chrono::seconds(30)));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == QUARN_PROBE_UNWRITTEN)
      << *status;
  EXPECT_EQ(probe.read_error(after(std::chrono::seconds(30))),
            "quarn-probe: write: No space left on device\n");
}

// A whole line with every field, for the parser's cases.
const std::string whole_line =
    "quarn-probe: token=t pid=7 tid=7 tasks=7 comm=c exe=/e execfn=/e ppid=1 "
    "blocked=2 pending=- ignored=- alarm=0.0 fds=- argv=/e,t env=-";

TEST(ProbeLine, ParsesFieldsAfterAToolsTextAndDecodesThem) {
  std::string error;
  auto state = parse_probe_line(
      "[gdb] quarn-probe: token=a%20b pid=7 tid=7 tasks=7,8 comm=x%2Cy "
      "exe=/a%25b execfn=./a%25b ppid=1 blocked=2,10 pending=- ignored=1,13 "
      "alarm=1.500000 "
      "fds=0:/dev/null,1:/dev/pts/1,2:pipe:[9],3:/tmp/log%20file "
      "argv=x,,%2D,a%2Cb env=QUARN_PROBE_A=1%202,QUARN_PROBE_B=",
      error);
  ASSERT_TRUE(state.has_value()) << error;
  EXPECT_EQ(state->token, "a b");
  EXPECT_EQ(state->tasks, (std::vector<pid_t>{7, 8}));
  EXPECT_EQ(state->comm, "x,y");
  EXPECT_EQ(state->exe, "/a%b");
  EXPECT_EQ(state->execfn, "./a%b");
  EXPECT_EQ(state->blocked, (std::vector<int>{2, 10}));
  EXPECT_TRUE(state->pending.empty());
  EXPECT_EQ(state->ignored, (std::vector<int>{1, 13}));
  EXPECT_DOUBLE_EQ(state->alarm, 1.5);
  ASSERT_EQ(state->descriptors.size(), 4u);
  EXPECT_EQ(state->descriptors[2].second, "pipe:[9]");
  EXPECT_EQ(state->descriptors[3],
            (std::pair<int, std::string>{3, "/tmp/log file"}));
  EXPECT_EQ(state->argv, (std::vector<std::string>{"x", "", "-", "a,b"}));
  EXPECT_EQ(state->env, (std::vector<std::string>{"QUARN_PROBE_A=1 2",
                                                  "QUARN_PROBE_B="}));
  ASSERT_TRUE(parse_probe_line(whole_line, error).has_value()) << error;
}

TEST(ProbeLine, ALineCutShortOrMalformedIsNoState) {
  // The whole line with FROM replaced by TO.
  auto spoilt = [](const std::string& from, const std::string& to) {
    std::string line = whole_line;
    return line.replace(line.find(from), from.size(), to);
  };
  const std::string lines[] = {
      "no mark here",
      whole_line.substr(0, whole_line.find(" pending=")),  // cut short
      whole_line.substr(0, whole_line.find(" env=")),      // its last field cut
      spoilt("pid=7", "pid=x"),
      spoilt("tasks=7", "tasks=7,y"),
      spoilt("tasks=7", "tasks=?"),
      spoilt("ignored=-", "ignored=1,"),
      spoilt("alarm=0.0", "alarm=soon"),
      spoilt("fds=-", "fds=0"),
      whole_line + " stray",
  };
  for (const std::string& line : lines) {
    std::string error;
    EXPECT_FALSE(parse_probe_line(line, error).has_value()) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(KitSubjects, NeedOnlyTheCLibrary) {
  // Like quarn-exec: the probe's and quarn-shapes' one library is the C
  // library (and the loader).
  for (const std::string program : {QUARN_PROBE, QUARN_SHAPES}) {
    std::string needed =
        command_output("readelf -dW " + program + " | grep NEEDED");
    ASSERT_FALSE(needed.empty()) << "readelf failed on " << program;
    EXPECT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
    size_t count = 0;
    for (size_t at = 0; (at = needed.find("NEEDED", at)) != std::string::npos;
         ++at)
      ++count;
    EXPECT_EQ(count, 1u) << program << ":\n" << needed;
    std::string libraries = command_output("ldd " + program);
    for (const char* runtime : {"libstdc++", "libgcc_s", "libm."})
      EXPECT_EQ(libraries.find(runtime), std::string::npos)
          << runtime << " in:\n"
          << libraries;
    // No static constructors beyond the C runtime's own.
    std::string sections = command_output("readelf -SW " + program);
    EXPECT_EQ(sections.find(".gcc_except_table"), std::string::npos)
        << program << ":\n"
        << sections;
  }
}

}  // namespace
}  // namespace quarn::kit
