// SPDX-License-Identifier: MIT
// The operations' signals and roles, and quarn-exec's command line.
#include "operation.h"

#include <signal.h>

namespace quarn {

// Maps an operation to its signal, the threads that take part and the signals held across the
// exec, and builds an image's arguments. The switches have no default; the return after each
// covers values outside the enum.
int signal_of(operation op) {
  switch (op) {
    case operation::none: return 0;
    case operation::interrupt_main:
    case operation::interrupt_first_worker: return SIGINT;
    case operation::relay_main:
    case operation::relay_last_worker: return SIGUSR1;
  }
  return 0;
}

roles roles_of(operation op, pid_t pid, const std::vector<pid_t>& workers) {
  // Calling front() or back() on an empty vector is undefined, so 0 stands in. With one worker,
  // first and last are the same thread.
  const pid_t first = workers.empty() ? 0 : workers.front();
  const pid_t last = workers.empty() ? 0 : workers.back();
  switch (op) {
    case operation::none: return {};
    case operation::interrupt_main: return {pid, 0, 0, pid};
    case operation::interrupt_first_worker: return {first, 0, 0, first};
    // With pid 100 and workers 101 and 102, 100 is signalled and relays to 102, which execs.
    case operation::relay_main: return {pid, pid, last, last};
    case operation::relay_last_worker: return {last, last, last, last};
  }
  return {};
}

std::vector<int> held_at_exec(operation op) {
  // The signal mask survives an exec.
  if (op == operation::relay_last_worker) return {SIGINT, SIGUSR1};
  return {SIGINT};
}

std::vector<std::string> readiness_arguments(pid_t master, int signal) {
  return {"-m", std::to_string(master), "-s", std::to_string(signal)};
}

std::vector<std::string> image_arguments(const image_options& image) {
  std::vector<std::string> args;
  // Without a master, image.signal is ignored.
  if (image.master != 0) args = readiness_arguments(image.master, image.signal);
  args.insert(args.end(), {"-c", std::to_string(image.workers)});
  if (image.timeout != 0)
    args.insert(args.end(), {"-t", std::to_string(image.timeout)});
  return args;
}

}  // namespace quarn
