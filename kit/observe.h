// SPDX-License-Identifier: MIT
// Observe mode: TOOL is a daemon that watches every process. It is started
// once before the runs (or once for each run) and waited for until it is
// ready, the subjects run bare, then it is stopped and what it wrote is read
// and judged run by run, each run's subject told apart by its process id.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "record.h"

#include "schedule.h"
#include "settings.h"
#include "verdict.h"

namespace quarn::kit {

// Runs every scenario of CHOSEN HOW under the observer TOOL of SETTINGS and
// judges its events. Where the observer cannot watch (it ends before it is
// ready, or is not ready in time) nothing is run: CANNOT_RUN says why and
// every scenario comes back without runs, for the reports to skip.
std::vector<scenario_result> observe_all(const std::vector<const scenario*>& chosen,
                                         const schedule& how,
                                         const run_settings& settings,
                                         std::string& cannot_run);

// One run's own observer (--observe-each): started and ready before the
// run's subject, stopped after it.
class run_observer {
 public:
  virtual ~run_observer() = default;

  // Starts the observer and waits until it is ready: empty once it is, else
  // why it cannot watch (it has then been ended, with what it left).
  virtual std::string start() = 0;

  // After the run R: stops the observer and judges R on its events (where R
  // has its facts), or fails R where the observer ended during it; what
  // went wrong with the observer's end goes into R's failures too.
  virtual void finish(run_record& r) = 0;

  // Copies the observer's files into DIR/observer.
  virtual void keep_in(const std::string& dir) const = 0;
};

// The observer TOOL of SETTINGS for the run TOKEN, not yet started.
std::unique_ptr<run_observer> observer_for_run(const run_settings& settings,
                                               const std::string& token);

}  // namespace quarn::kit
