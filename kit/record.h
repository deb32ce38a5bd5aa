// SPDX-License-Identifier: MIT
// The record of one run: everything the kit saw while it drove it, and the
// run's failures (none: it passed).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "events_check.h"
#include "failure.h"
#include "image.h"
#include "pid_map.h"
#include "proc.h"
#include "trace_lines.h"

namespace quarn::kit {

// One image of the subject as the kit drove it.
struct generation_record {
  size_t first_line = 0;  // index in run_record::lines of its first line
  bool ready = false;     // the readiness signal came
  pid_t ready_from = 0;   // its sender
  // The subject runs in a pid namespace where the kit has no id, so its
  // readiness signal cannot reach the kit: its "send sig" line, which it
  // writes once the signal is sent, stood for it (ready, from no one).
  bool ready_by_line = false;
  pid_t target = 0;       // the thread the kit signalled, 0 if none
  int signal = 0;         // the signal sent
};

struct run_record {
  std::string scenario;
  int run = 0;  // 1 to N
  std::vector<std::string> command;
  pid_t master_tid = 0;
  int readiness_signal = 0;
  std::string token;
  image_plan image;            // the last image's exec, and its probe's report
  handed_descriptor handed;    // passed through the tool to the subject
  pid_t tool_pid = 0;
  pid_t subject_pid = 0;   // host ids, whatever pid namespace it runs in
  pid_t subject_ppid = 0;
  pid_map ids;  // the ids of its lines and of the probe's to host ids
  std::vector<std::string> lines;  // standard output, line by line
  // Its trace lines, parsed as they came, split into quarn-exec's images.
  std::vector<std::vector<trace_line>> images;
  std::string error_text;  // standard error
  std::vector<generation_record> generations;
  std::optional<int> wait_status;  // of the process the kit started
  // The subject's own, where the kit reaped it (its tool left it behind).
  std::optional<int> subject_status;
  bool timed_out = false;
  std::string waiting_for;  // what the timeout interrupted
  std::vector<thread_state> threads;
  std::vector<std::string> left_running;  // processes the tool left behind
  // Attach mode: the tool started beside the subject, the subject's threads
  // when the tool was ready, the tool's end and its output, and why the
  // kernel refused the attach (the run is then skipped, not failed).
  std::vector<std::string> tool_command;
  pid_t attacher_pid = 0;
  std::vector<pid_t> attached_threads;
  std::optional<int> tool_wait_status;
  std::string tool_output;
  std::string cannot_attach;
  // --observe-each: why the run's own observer could not watch (it ended
  // before it was ready, or was not ready in time); the subject was then
  // not run.
  std::string observer_not_ready;
  std::vector<event> events;              // what the adapter read
  // What the events are checked against, where the ground truth was
  // checked: observe mode reads its tool's events after every run.
  std::optional<run_facts> facts;
  // The events checks made on them, and those the report could not have.
  std::vector<std::string> checks_made;
  std::vector<not_checked> unchecked;
  std::vector<failure> failures;
  double started = 0;  // when it began, in seconds of the steady clock
  double seconds = 0;  // how long it took
  std::string kept;  // where its logs were kept
};

}  // namespace quarn::kit
