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

// The signal that stopped the runs (0: none), and whether run_all has
// returned what was judged.
std::atomic<int> stopped_by{0};
std::atomic<bool> runs_over{false};

// Takes the first stopping signal: ends every run and lets run_all return
// what was judged; a second signal, or runs still going after a grace
// period, end quarn-check at once.
void take_stopping_signals(sigset_t stops) {
  int taken = 0;
  if (sigwait(&stops, &taken) != 0) return;
  stopped_by = taken;
  end_every_run();
  std::cerr << "quarn-check: " << sigabbrev_np(taken)
            << ": every run's processes killed; reporting what was judged\n";
  const timespec grace{10, 0};
  siginfo_t again;
  const int second = sigtimedwait(&stops, &again, &grace);
  if (runs_over && second < 0) return;
  end_every_run();
  _exit(128 + taken);
}

}  // namespace

int interrupted_by() { return stopped_by; }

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
    std::thread(take_stopping_signals, stops).detach();
    auto job = [&] {
      run_folder folder;
      for (size_t at; stopped_by == 0 && (at = next++) < work.size();) {
        auto [index, run] = work[at];
        try {
          run_record record =
              run_scenario(*chosen[index], run + 1, settings, folder);
          // A run that ends once the kit was stopped was cut short: it is
          // not judged (its record keeps run number 0).
          if (stopped_by == 0)
            results[index].runs[static_cast<size_t>(run)] = std::move(record);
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
  if (stopped_by != 0) {
    // Only the scenarios whose every run was judged.
    std::erase_if(results, [](const scenario_result& r) {
      return std::any_of(r.runs.begin(), r.runs.end(),
                         [](const run_record& run) { return run.run == 0; });
    });
  }
  runs_over = true;
  return results;
}

}  // namespace quarn::kit
