// SPDX-License-Identifier: MIT
// The driver: plays the master of one run, from the tool's start to the end
// of everything it started.
#pragma once

#include <string>

#include "deadline.h"
#include "record.h"
#include "scenarios.h"

namespace quarn::kit {

// What another way of driving adds to a run (attach mode: the tool started
// beside the subject): READY runs once the first image is ready, before the
// kit signals it, and false abandons the run (what went wrong is in R);
// ENDED runs once the subject is reaped and what it left is ended.
class run_hooks {
 public:
  virtual ~run_hooks() = default;
  virtual bool ready(run_record& r, const std::vector<pid_t>& workers) = 0;
  virtual void ended(run_record& r) = 0;
};

// Drives the run R of S (its command already made) to its end by UNTIL:
// starts the tool in a session of its own with its standard error in
// ERROR_FILE, reads the subject's lines, takes each image's readiness
// signal and sends it the scenario's signal, reads the rest of the output,
// waits for the tool's end and ends whatever the run left behind. What it
// saw, a timeout and what went wrong with the run itself go into R.
// HOOKS, if given, are called on the way. Throws std::runtime_error when
// the kit itself cannot work.
void drive(const scenario& s, run_record& r, deadline until,
           const std::string& error_file, run_hooks* hooks = nullptr);

}  // namespace quarn::kit
