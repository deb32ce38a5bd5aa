// SPDX-License-Identifier: MIT
// The scenarios quarn-check runs, by their stable ids.
#pragma once

#include <string>
#include <vector>

namespace quarn::kit {

// What the kit sends once the subject is ready.
enum class command {
  interrupt_main,          // SIGINT to the main thread: it execs
  interrupt_first_worker,  // SIGINT to the first worker: it execs
  relay_main,              // SIGUSR1 to the main thread: the last worker execs
  relay_last_worker,       // SIGUSR1 to the last worker: it execs, nested
};

struct scenario {
  std::string id;
  std::string description;
  int workers = 0;
  command send = command::interrupt_main;
  int generations = 1;      // images of quarn-exec, each relayed (chain)
  bool exec_fails = false;  // the last exec names a program that does not exist
  int alarm_seconds = 0;    // -t of the (only) image: the alarm ends the probe
  int timeout_scale = 1;    // times the per-run timeout
};

// Every scenario, in the order they are listed and reported.
const std::vector<scenario>& all_scenarios();

// The signal COMMAND sends.
int command_signal(command sent);

// The signals the new image must start with blocked: those the thread that
// exec'd held, in its handler.
std::vector<int> expected_blocked(const scenario& s);

}  // namespace quarn::kit
