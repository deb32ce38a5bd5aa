// SPDX-License-Identifier: MIT
// The scenario table.
#include "scenarios.h"

#include <signal.h>

namespace quarn::kit {

const std::vector<scenario>& all_scenarios() {
  static const std::vector<scenario> table{
      {"main/0", "SIGINT to the main thread, no workers: the main thread execs",
       0, command::interrupt_main},
      {"main/3", "SIGINT to the main thread, 3 workers: the main thread execs",
       3, command::interrupt_main},
      {"worker/3", "SIGINT straight to the first of 3 workers: it execs", 3,
       command::interrupt_first_worker},
      {"relay/3",
       "SIGUSR1 to the main thread, 3 workers: the last worker execs", 3,
       command::relay_main},
      {"relay/100",
       "SIGUSR1 to the main thread, 100 workers: the last worker execs", 100,
       command::relay_main},
      {"relay/1000",
       "SIGUSR1 to the main thread, 1000 workers: the last worker execs", 1000,
       command::relay_main, 1, false, 0, 4},
      {"nested/3",
       "SIGUSR1 straight to the last of 3 workers: it execs from inside its "
       "relay handler",
       3, command::relay_last_worker},
      {"failed/3",
       "a relay into a PROGRAM that does not exist: the execve report and "
       "SIGABRT",
       3, command::relay_main, 1, true},
      {"chain/50",
       "50 images of quarn-exec, each relayed to its last of 3 workers, which "
       "execs the next",
       3, command::relay_main, 50, false, 0, 4},
      {"alarm/3",
       "a relay with a 3-second alarm, carried over the exec, which ends the "
       "probe by SIGALRM",
       3, command::relay_main, 1, false, 3},
  };
  return table;
}

int command_signal(command sent) {
  return sent == command::interrupt_main ||
                 sent == command::interrupt_first_worker
             ? SIGINT
             : SIGUSR1;
}

std::vector<int> expected_blocked(const scenario& s) {
  if (s.send == command::relay_last_worker) return {SIGINT, SIGUSR1};
  return {SIGINT};
}

}  // namespace quarn::kit
