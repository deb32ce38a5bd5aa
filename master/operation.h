// SPDX-License-Identifier: MIT
// What a master has quarn-exec do: the command line that starts an image,
// and the signal it sends once the image is ready, which decides the thread
// that takes it, the thread that relays and the thread that execs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarn {

// The signal a master sends to a ready image, and to which thread.
enum class operation {
  none,                    // nothing: the image is watched as it is
  interrupt_main,          // SIGINT to the main thread: it execs
  interrupt_first_worker,  // SIGINT to the first worker: it execs
  relay_main,              // SIGUSR1 to the main thread: it relays a SIGINT
                           // to the last worker, which execs
  relay_last_worker,       // SIGUSR1 to the last worker: it relays to
                           // itself and execs inside its relay handler
};

// The signal OP sends: SIGINT, SIGUSR1, or 0 for none.
int signal_of(operation op);

// The threads of one image that OP involves, given the process id PID and
// its workers in creation order. A thread OP needs that does not exist (a
// worker of an image without workers) is 0.
struct roles {
  pid_t signalled = 0;   // the thread the master signals
  pid_t relays = 0;      // the thread that writes "random TID"; 0: no relay
  pid_t relayed_to = 0;  // the thread the relay signals (the last worker)
  pid_t execs = 0;       // the thread that writes "exec PATH" and execs
};
roles roles_of(operation op, pid_t pid, const std::vector<pid_t>& workers);

// The signals the new image starts with blocked: those the exec'ing thread
// holds in its handler (SIGINT, and SIGUSR1 too when the exec nests in the
// relay handler), beside whatever the subject was started with blocked.
std::vector<int> held_at_exec(operation op);

// "-m MASTER -s SIGNAL": the options that have an image send its readiness
// signal SIGNAL to the thread MASTER.
std::vector<std::string> readiness_arguments(pid_t master, int signal);

// The options of one image of quarn-exec, up to its PROGRAM (or -e EXE).
struct image_options {
  pid_t master = 0;  // the readiness signal's thread; 0: not asked for
  int signal = 0;    // the readiness signal
  int workers = 0;   // -c
  int timeout = 0;   // -t, 0: no alarm asked for
};

// IMAGE's options as quarn-exec's arguments: the readiness options (if a
// master is given), -c COUNT, and -t TIMEOUT (if not 0).
std::vector<std::string> image_arguments(const image_options& image);

}  // namespace quarn
