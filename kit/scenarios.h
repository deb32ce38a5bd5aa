// SPDX-License-Identifier: MIT
// The scenario table: what each scenario has quarn-exec do, by its stable
// id, and what its ground truth expects of the run.
#pragma once

#include <string>
#include <vector>

#include "operation.h"
#include "wait_status.h"

namespace quarn::kit {

// The signal state the kit starts the tool (and so the subject) with, and
// the signals it sends the thread that will exec before the first command;
// all of it survives an exec, so the new image must show it.
struct inherited_state {
  std::vector<int> ignored;  // set to SIG_IGN
  std::vector<int> blocked;  // in the signal mask
  std::vector<int> pending;  // sent to the exec'ing thread, which blocks them
};

// How the last exec names the probe, and so what the new image is and the
// arguments and auxiliary vector it starts with.
enum class image_path {
  direct,   // PROGRAM is the probe's path
  renamed,  // -e PROBE with a PROGRAM, its argv[0], that is not a path
  memfd,    // /proc/self/fd/N, the probe in a memfd the kit hands on as N
  script,   // a #! script in the run's folder whose interpreter is the probe
  // quarn-shapes -k reuse, whose child gets the id of the worker that exec'd
  // (the dead worker's) in the subject's pid namespace, and execs the probe
  reuse,
};

// The subject's shape: quarn-exec itself, or a state at the exec that
// quarn-exec never reaches, made by quarn-shapes (quarn-shapes(1)).
enum class shape {
  none,    // quarn-exec
  zombie,  // the main thread has ended: a zombie leader at the exec
  busy,    // the siblings spin, read, sleep and wait for a lock at the exec
  exit,    // a worker's exit_group(77) while its siblings wait; no exec
  race,    // two workers exec at once, released by one gate
};

// The shape's name, as quarn-shapes -k takes it ("" for none).
const char* shape_name(shape form);

// The status the exit shape ends with.
inline constexpr int exit_shape_status = 77;

// What the first four workers of the busy shape write before they get busy.
const std::vector<std::string>& busy_lines();

// One scenario, one row of the table.
struct scenario {
  std::string id;
  std::string description;
  int workers = 0;                         // -c of every image
  operation send = operation::relay_main;  // what the kit sends when ready
  int generations = 1;      // images of quarn-exec, each driven (chain)
  bool exec_fails = false;  // the last exec names a program that does not exist
  int alarm_seconds = 0;    // -t of the (only) image: the alarm ends the probe
  int timeout_scale = 1;    // times the per-run timeout
  inherited_state inherited = {};         // what the subject starts with
  image_path image = image_path::direct;  // how the last exec names the probe
  shape form = shape::none;               // quarn-shapes' shape, or quarn-exec
  // The command the kit starts (the tool and the subject, or the bare
  // subject) is the first process of a pid namespace of its own.
  bool own_pid_namespace = false;
};

// Every scenario, in the order they are listed and reported.
const std::vector<scenario>& all_scenarios();

// The signals the new image must start with blocked, in ascending order:
// those the thread that exec'd held in its handler, and those the subject
// was started with blocked.
std::vector<int> expected_blocked(const scenario& s);

// How the subject's process must end: the probe's status, its alarm's
// SIGALRM, the failed exec's SIGABRT, or the exit shape's status.
ending expected_ending(const scenario& s);

}  // namespace quarn::kit
