// SPDX-License-Identifier: MIT
// One run of one scenario: its command, its drive, its judgement.
#pragma once

#include <string>

#include "record.h"
#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// The folder of one job's runs, made at its first run and removed with it:
// a folder made and removed for every run cost more than most of the kit's
// own work (on a file system that discards freed blocks, most of all).
class run_folder {
 public:
  run_folder() = default;
  run_folder(const run_folder&) = delete;
  run_folder& operator=(const run_folder&) = delete;
  ~run_folder();

  // The folder, made if it was not, emptied of what the last run left in
  // it, so that no run reads another's report. Throws std::runtime_error
  // when it cannot be made or emptied.
  const std::string& for_next_run();

 private:
  std::string path_;
};

// Runs scenario S once (run number RUN) under SETTINGS in FOLDER: makes its
// command, drives it, checks the ground truth and what the tool reported,
// and keeps a failing run's files if asked. Throws std::runtime_error when
// the kit itself cannot work (no temporary folder, no process).
run_record run_scenario(const scenario& s, int run,
                        const run_settings& settings, run_folder& folder);

// Checks LIST, a tool's report read by ADAPTER, against the facts of the
// run R (run_record::facts): its errors, or what differed, go into R's
// failures as "events: ..." and the checks made and not made into R. R
// keeps the events, or with SUBJECT_ONLY (an observer's report of every
// process) only the subject's own.
void judge_events(run_record& r, const event_list& list, const adapter& reader,
                  bool subject_only = false);

}  // namespace quarn::kit
