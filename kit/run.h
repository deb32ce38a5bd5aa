// SPDX-License-Identifier: MIT
// One run of one scenario: the subject started under the tool (or bare),
// driven as a master, watched until it ends, and checked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "scenarios.h"

namespace quarn::kit {

enum class adapter_kind { none, events, strace, perf, bpftrace };

// What every run of one quarn-check call shares.
struct run_settings {
  std::vector<std::string> tool;  // TOOL (a path) and TOOL-ARGS; empty: bare
  std::string subject;            // quarn-exec
  std::string probe;              // quarn-probe
  double timeout_seconds = 30;    // per run, before the scenario's scale
  bool tool_status_own = false;   // the tool's exit status is its own
  adapter_kind adapter = adapter_kind::none;
  std::string keep_dir;  // where failing runs' logs go; empty: nowhere
};

// One thread of the subject when a run timed out.
struct thread_state {
  pid_t tid = 0;
  std::string state;    // /proc State
  std::string wchan;    // where it sleeps in the kernel
  std::string pending;  // SigPnd and ShdPnd
};

// One image of the subject as the kit drove it.
struct generation_record {
  size_t first_line = 0;  // index in run_record::lines of its first line
  bool ready = false;     // the readiness signal came
  pid_t ready_from = 0;   // its sender
  pid_t target = 0;       // the thread the kit signalled, 0 if none
  int signal = 0;         // the signal sent
};

// Everything one run saw, and its verdict (no failures: it passed).
struct run_record {
  std::string scenario;
  int run = 0;  // 1 to N
  std::vector<std::string> command;
  pid_t master_tid = 0;
  int readiness_signal = 0;
  std::string token;
  std::string
      program;  // the last image's PROGRAM: the probe, or a missing file
  pid_t tool_pid = 0;
  pid_t subject_pid = 0;
  pid_t subject_ppid = 0;
  std::vector<std::string> lines;  // standard output, line by line
  std::string error_text;          // standard error
  std::vector<generation_record> generations;
  std::optional<int> wait_status;  // of the process the kit started
  bool timed_out = false;
  std::string waiting_for;  // what the timeout interrupted
  std::vector<thread_state> threads;
  std::vector<std::string> left_running;  // processes the tool left behind
  std::vector<event> events;              // what the adapter read
  std::vector<failure> failures;
  double seconds = 0;
  std::string kept;  // where its logs were kept
};

// Runs scenario S once (run number RUN) under SETTINGS. Throws
// std::runtime_error when the kit itself cannot work (no temporary folder,
// no process).
run_record run_scenario(const scenario& s, int run,
                        const run_settings& settings);

// The ground truth: checks R, the record of a driven run of S, against what
// the subject and the probe must show, and fills FACTS for the events check.
std::vector<failure> check_ground_truth(const scenario& s, const run_record& r,
                                        const run_settings& settings,
                                        run_facts& facts);

// The expected ending of scenario S.
ending expected_ending(const scenario& s);

// Makes quarn-check the reaper of what its runs leave behind: processes
// whose parents end are handed to it, so that a run can end them.
// EXCLUDED are children of its own that no run started (its load loops).
void adopt_orphans(const std::vector<pid_t>& excluded);

// Kills every run's tool, its group and its descendants, for quarn-check
// itself being interrupted.
void end_every_run();

// TEXT with every "{log}" and "{events}" replaced by LOG and EVENTS.
std::string expand_placeholders(const std::string& text, const std::string& log,
                                const std::string& events);

}  // namespace quarn::kit
