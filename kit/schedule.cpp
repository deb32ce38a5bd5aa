// SPDX-License-Identifier: MIT
// Running the scenarios over the jobs.
#include "schedule.h"

#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "exit_status.h"
#include "reaper.h"
#include "run.h"

namespace quarn::kit {

namespace {

// The busy loops of --load: one child process per core, which dies with
// quarn-check should it end first.
class cpu_load {
 public:
  explicit cpu_load(bool wanted) {
    if (!wanted) return;
    // The cores quarn-check may run on (taskset's, say), not the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                    ? CPU_COUNT(&allowed)
                    : 1;
    cores = std::max(1, cores);
    for (int i = 0; i < cores; ++i) {
      pid_t pid = fork();
      if (pid < 0)
        stop(exit_status::kit_broken,
             std::string("fork for --load: ") + strerror(errno));
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) __asm__ volatile("" ::: "memory");
      }
      loops_.push_back(pid);
    }
  }
  const std::vector<pid_t>& loops() const { return loops_; }
  ~cpu_load() {
    for (pid_t pid : loops_) (void)kill(pid, SIGKILL);
    for (pid_t pid : loops_) (void)waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> loops_;
};

// The signals that end quarn-check: taken by one thread of their own.
sigset_t stopping_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
  return stops;
}

}  // namespace

std::vector<scenario_result> run_all(const std::vector<const scenario*>& chosen,
                                     const schedule& how,
                                     const run_settings& settings) {
  // An interrupt, a hang-up or a termination is taken by one thread, which
  // ends every run's processes before quarn-check ends; the job threads
  // inherit the mask that keeps them for it.
  const sigset_t stops = stopping_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // The runs: every (scenario, run) pair, the longest first, over the jobs.
  std::vector<scenario_result> results(chosen.size());
  std::vector<std::pair<size_t, int>> work;
  for (size_t i = 0; i < chosen.size(); ++i) {
    results[i].s = chosen[i];
    results[i].runs.resize(static_cast<size_t>(how.repeat));
  }
  for (int run = 0; run < how.repeat; ++run)
    for (size_t i = 0; i < chosen.size(); ++i) work.emplace_back(i, run);
  std::stable_sort(work.begin(), work.end(), [&](const auto& a, const auto& b) {
    return chosen[a.first]->timeout_scale > chosen[b.first]->timeout_scale;
  });
  std::atomic<size_t> next{0};
  std::mutex broken_lock;
  std::string broken;
  {
    cpu_load load(how.load);
    adopt_orphans(load.loops());
    std::thread([stops] {
      int taken = 0;
      if (sigwait(&stops, &taken) != 0) return;
      end_every_run();
      std::cerr << "quarn-check: " << sigabbrev_np(taken)
                << ": every run's processes killed\n";
      _exit(128 + taken);
    }).detach();
    auto job = [&] {
      for (size_t at; (at = next++) < work.size();) {
        auto [index, run] = work[at];
        try {
          results[index].runs[static_cast<size_t>(run)] =
              run_scenario(*chosen[index], run + 1, settings);
        } catch (const std::exception& error) {
          std::lock_guard<std::mutex> hold(broken_lock);
          broken = error.what();
          next = work.size();
        }
      }
    };
    std::vector<std::thread> jobs;
    for (int j = 0; j < how.jobs; ++j) jobs.emplace_back(job);
    for (std::thread& t : jobs) t.join();
  }
  if (!broken.empty()) {
    end_every_run();  // what the failed run left
    stop(exit_status::kit_broken, "the kit could not work: " + broken);
  }
  return results;
}

}  // namespace quarn::kit
