// SPDX-License-Identifier: MIT
// The scenario table, and what its rows expect.
#include "scenarios.h"

#include <signal.h>

#include <algorithm>

#include "probe_line.h"

namespace quarn::kit {

// Holds the fixed table of scenarios and works out from a row what its run must show. A row writes
// down just the fields that differ from the defaults in struct scenario, so relay/3, which sets no
// send, gets relay_main and one image. The functions after the table take a row, or its shape, and
// give the name passed to -k, the signals blocked in the new image and the way the process ends.
// They keep no state besides two constant lists, each built at its first use.
const std::vector<scenario>& all_scenarios() {
  // Built once, even when several threads call first, and never changed, so pointers to rows stay
  // good. Fields must be named in the order struct scenario declares them. Ids need to stay
  // distinct once '/' becomes '-', because run_scenario names a kept folder that way: main/0 gives
  // main-0-run-1. A timeout_scale of 4 turns a 5-second limit into 20 and makes run_all start that
  // row's runs before those of scale 1.
  static const std::vector<scenario> table{
      {.id = "main/0",
       .description =
           "SIGINT to the main thread, no workers: the main thread execs",
       .workers = 0,
       .send = operation::interrupt_main},
      {.id = "main/3",
       .description =
           "SIGINT to the main thread, 3 workers: the main thread execs",
       .workers = 3,
       .send = operation::interrupt_main},
      {.id = "worker/3",
       .description = "SIGINT straight to the first of 3 workers: it execs",
       .workers = 3,
       .send = operation::interrupt_first_worker},
      {.id = "relay/3",
       .description =
           "SIGUSR1 to the main thread, 3 workers: the last worker execs",
       .workers = 3},
      {.id = "relay/100",
       .description =
           "SIGUSR1 to the main thread, 100 workers: the last worker execs",
       .workers = 100},
      {.id = "relay/1000",
       .description =
           "SIGUSR1 to the main thread, 1000 workers: the last worker execs",
       .workers = 1000,
       .timeout_scale = 4},
      {.id = "nested/3",
       .description = "SIGUSR1 straight to the last of 3 workers: it execs "
                      "from inside its relay handler",
       .workers = 3,
       .send = operation::relay_last_worker},
      {.id = "failed/3",
       .description = "a relay into a PROGRAM that does not exist: the execve "
                      "report and SIGABRT",
       .workers = 3,
       .exec_fails = true},
      {.id = "chain/50",
       .description = "50 images of quarn-exec, each relayed to its last of 3 "
                      "workers, which execs the next",
       .workers = 3,
       .generations = 50,
       .timeout_scale = 4},
      {.id = "alarm/3",
       .description = "a relay with a 3-second alarm, carried over the exec, "
                      "which ends the probe by SIGALRM",
       .workers = 3,
       .alarm_seconds = 3},
      {.id = "inherited/3",
       .description =
           "a relay in a subject started with SIGHUP ignored and "
           "SIGURG blocked and pending: the new image keeps all three",
       .workers = 3,
       .inherited = {.ignored = {SIGHUP},
                     .blocked = {SIGURG},
                     .pending = {SIGURG}}},
      {.id = "argv0/3",
       .description = "a relay whose exec runs the probe with -e, its argv[0] "
                      "a PROGRAM that is not its path",
       .workers = 3,
       .image = image_path::renamed},
      {.id = "memfd/3",
       .description = "a relay into /proc/self/fd/N: the probe in an "
                      "anonymous file (memfd) the subject was started with",
       .workers = 3,
       .image = image_path::memfd},
      {.id = "script/3",
       .description = "a relay into a #! script whose interpreter is the "
                      "probe",
       .workers = 3,
       .image = image_path::script},
      {.id = "zombie/3",
       .description = "the main thread has ended by pthread_exit and is a "
                      "zombie when SIGUSR1 to the last of 3 workers has it "
                      "exec (quarn-shapes)",
       .workers = 3,
       .send = operation::relay_last_worker,
       .form = shape::zombie},
      {.id = "busy/4",
       .description = "SIGINT to the main thread, which execs while its 4 "
                      "workers spin, read a pipe, sleep and wait for a lock "
                      "(quarn-shapes)",
       .workers = 4,
       .send = operation::interrupt_main,
       .form = shape::busy},
      {.id = "exit/3",
       .description = "SIGINT to the first of 3 workers, which calls "
                      "exit_group(77) while the others wait: no exec "
                      "(quarn-shapes)",
       .workers = 3,
       .send = operation::interrupt_first_worker,
       .form = shape::exit},
      {.id = "race/3",
       .description = "SIGINT to the main thread opens a gate and the last 2 "
                      "of 3 workers exec at once: one wins (quarn-shapes)",
       .workers = 3,
       .send = operation::interrupt_main,
       .form = shape::race},
      {.id = "reuse/3",
       .description = "in a pid namespace of its own, a relay into an image "
                      "whose child gets the id of the worker that exec'd, "
                      "and execs the probe (quarn-shapes)",
       .workers = 3,
       .image = image_path::reuse,
       .own_pid_namespace = true},
  };
  return table;
}

const char* shape_name(shape form) {
  // No default label, so a compiler that checks switches over enums can point out a shape added
  // without a name.
  switch (form) {
    case shape::none: return "";
    case shape::zombie: return "zombie";
    case shape::busy: return "busy";
    case shape::exit: return "exit";
    case shape::race: return "race";
  }
  // Reached just for a value outside the enumerators; running off the end of the function would be
  // undefined.
  return "";
}

// Four entries, as many as the workers of busy/4.
const std::vector<std::string>& busy_lines() {
  static const std::vector<std::string> lines{
      "spinning", "calling read", "calling nanosleep", "calling flock"};
  return lines;
}

std::vector<int> expected_blocked(const scenario& s) {
  // The racers exec outside any handler, with the mask they started with.
  std::vector<int> blocked =
      s.form == shape::race ? std::vector<int>() : held_at_exec(s.send);
  // A signal mask survives an exec, so what was blocked at the start still counts. Ignored and
  // pending signals are not added: inherited/3 gains SIGURG from its blocked list, but not SIGHUP.
  blocked.insert(blocked.end(), s.inherited.blocked.begin(),
                 s.inherited.blocked.end());
  std::sort(blocked.begin(), blocked.end());
  // unique drops only neighbouring equals, hence the sort first: {12, 10, 12} becomes {10, 12,
  // 12}, then {10, 12}. A signal held both by the handler and from the start is thus listed once.
  blocked.erase(std::unique(blocked.begin(), blocked.end()), blocked.end());
  return blocked;
}

// The first match wins, so the order matters if a row sets several of these fields. The leading
// flag tells a signal from an exit status: alarm/3 gives {true, SIGALRM}, exit/3 gives {false,
// 77}.
ending expected_ending(const scenario& s) {
  // Tested first because no probe ever starts after a failed exec, so neither its alarm nor its
  // status could apply.
  if (s.exec_fails) return {true, SIGABRT};
  if (s.alarm_seconds > 0) return {true, SIGALRM};
  if (s.form == shape::exit) return {false, exit_shape_status};
  return {false, probe_status};
}

}  // namespace quarn::kit
