// SPDX-License-Identifier: MIT
// The driver: plays the master of one run, from the tool's start to the end
// of everything it started.
#pragma once

#include <string>

#include "deadline.h"
#include "record.h"
#include "scenarios.h"

namespace quarn::kit {

// Drives the run R of S (its command already made) to its end by UNTIL:
// starts the tool in a session of its own with its standard error in
// ERROR_FILE, reads the subject's lines, takes each image's readiness
// signal and sends it the scenario's signal, reads the rest of the output,
// waits for the tool's end and ends whatever the run left behind. What it
// saw, a timeout and what went wrong with the run itself go into R.
// Throws std::runtime_error when the kit itself cannot work.
void drive(const scenario& s, run_record& r, deadline until,
           const std::string& error_file);

}  // namespace quarn::kit
