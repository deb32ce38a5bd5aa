// SPDX-License-Identifier: MIT
// A long exec chain: one process driven through thousands of images of the
// program, each relaying to its last worker, which execs the next image.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "lines.h"
#include "trials.h"

namespace quarn::testing {
namespace {

// The arguments after argv[0] for a chain of GENERATIONS images of
// quarn-exec, each with two workers and the readiness signal. Image G execs
// the next one as "generation-G+1" (-e names the binary); the last execs the
// probe. Each image's arguments are the tail of the one before.
std::vector<std::string> chain_args(int generations) {
  std::vector<std::string> args;
  for (int g = 0; g < generations; ++g) {
    std::vector<std::string> options = readiness_options();
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-c", "2"});
    if (g + 1 == generations) {
      args.push_back(probe_path());
    } else {
      args.insert(args.end(), {"-e", subject_path(), "generation-" + std::to_string(g + 1)});
    }
  }
  return args;
}

// argv[0] of process PID as /proc shows it, or empty if it cannot be read.
std::string program_name(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char name[64] = {};
  ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  return n > 0 ? std::string(name) : "";
}

// Reads one generation's lines: up to the first "calling sigsuspend" that
// follows a "send sig" line, so that a wait line of the image before (its
// main thread may have taken the relay) does not end the read early.
std::vector<std::string> generation_lines(subject& process, deadline until) {
  std::vector<std::string> lines;
  bool sent = false;
  while (auto line = process.read_line(until)) {
    lines.push_back(*line);
    auto parsed = parse_trace_line(*line);
    if (!parsed) continue;
    sent = sent || parsed->message.rfind("send sig ", 0) == 0;
    if (sent && parsed->message == "calling sigsuspend") break;
  }
  return lines;
}

// Checks the lines the image before wrote after the master's SIGUSR1: only
// relays to its last worker LAST and waits, and exactly one exec of EXE, by
// LAST. Returns the index of the new image's first line.
size_t check_handover(const std::vector<trace_line>& lines, pid_t pid, pid_t last,
                      const std::string& exe, figures& seen, long generation) {
  size_t at = 0;
  int execs = 0;
  for (; at < lines.size() && lines[at].message.rfind("nr_threads = ", 0) != 0; ++at) {
    const trace_line& line = lines[at];
    bool right = line.pid == pid;
    if (line.message == "exec " + exe) {
      ++execs;
      right = right && line.tid == last;
    } else if (line.message != "random " + std::to_string(last) &&
               !(line.message == "calling sigsuspend" && line.tid == pid)) {
      right = false;
    }
    seen.expect(right, generation,
                "handover line [" + std::to_string(line.pid) + "." + std::to_string(line.tid) +
                    ": " + line.message + "]");
  }
  seen.expect(execs == 1, generation, std::to_string(execs) + " exec lines by the image before");
  return at;
}

TEST(Chain, OneProcessThroughThousandsOfGenerations) {
  constexpr int generations = 2000;
  // The first image gets the readiness options from chain_args.
  subject process = start(chain_args(generations));
  const pid_t pid = process.pid();
  pid_t last = 0;
  auto slowest = clock::duration::zero();
  const auto chain_started = clock::now();
  auto chain_time = clock::duration::zero();
  // Each trial is one generation; a hang or a broken image ends the chain.
  figures seen = run_trials("exec chain", {.least = generations, .most_hangs = 1},
                            [&](figures& seen, long g) {
    const auto began = clock::now();
    if (!process.wait_ready(after(5s))) {
      ++seen.hangs;
      seen.example(g, "no readiness signal");
      return;
    }
    std::vector<trace_line> lines = trace_part(generation_lines(process, after(5s)), seen, g);
    slowest = std::max(slowest, clock::now() - began);
    size_t own = g == 0 ? 0 : check_handover(lines, pid, last, subject_path(), seen, g);
    std::vector<trace_line> image(lines.begin() + static_cast<long>(own), lines.end());
    const std::string exe = g + 1 == generations ? probe_path() : subject_path();
    check_start_up(image, start_up_messages(2, exe), pid, seen, g);
    std::vector<pid_t> workers = workers_in(image);
    const size_t tasks = task_ids(pid).size();
    const std::string name = program_name(pid);
    const std::string expected_name = g == 0 ? "quarn-exec" : "generation-" + std::to_string(g);
    if (workers.size() != 2 || tasks != 3 || name != expected_name) {
      seen.count_wrong(g, std::to_string(workers.size()) + " created lines, " +
                                std::to_string(tasks) + " tasks, running as [" + name + "]");
      seen.last = true;
      return;
    }
    last = workers.back();
    process.signal_process(SIGUSR1);
    if (g + 1 < generations) return;
    chain_time = clock::now() - chain_started;

    // The last image relays to its last worker, which execs the probe.
    auto output = process.read_lines(after(5s));
    auto status = process.wait_exit(after(5s));
    std::vector<trace_line> tail = trace_part(output, seen, seen.trials);
    EXPECT_EQ(check_handover(tail, pid, last, probe_path(), seen, seen.trials), tail.size());
    EXPECT_TRUE(probe_reported(output, pid)) << "the probe did not report pid " << pid;
    ASSERT_TRUE(status.has_value()) << "hung after the last generation";
    ++seen.endings[describe_wait_status(*status)];
    EXPECT_EQ(describe_wait_status(*status), "exit 42");
  });
  if (chain_time == clock::duration::zero()) chain_time = clock::now() - chain_started;

  using ms = std::chrono::duration<double, std::milli>;
  printf("exec chain: %ld generations in %.0f ms, %.3f ms per generation, slowest %.3f ms\n",
         seen.trials, ms(chain_time).count(), ms(chain_time).count() / std::max(seen.trials, 1L),
         ms(slowest).count());
  fflush(stdout);
  EXPECT_EQ(seen.trials, generations) << "the chain stopped early";
}

}  // namespace
}  // namespace quarn::testing
