// SPDX-License-Identifier: MIT
// What the fault suite shares: the programs and the shim under test, a run
// of quarn-exec driven to its end whatever state it was started in, and the
// checks of how such a run ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "stress_support.h"

namespace quarn::faults {

using namespace quarn::stress;

// The exec target whose only system call is exit_group(42): nothing that is
// done to the program's system calls can reach it.
const std::string& target_path();

// PATH written the long way, as its directory, "/." repeated and its file
// name, at least LENGTH characters long; it names the same file.
std::string long_path(const std::string& path, size_t length);

// One failure report: standard error held exactly one line "LABEL: TEXT".
struct failure_report {
  std::string label;
  std::string text;
};

// The report in ERROR, or nothing if ERROR is not exactly one such line.
std::optional<failure_report> only_report(const std::string& error);

// ERROR without the dynamic loader's notes that a preloaded library of the
// other word size was ignored (the exec target may be 64-bit while the
// program under test is 32-bit, and both see LD_PRELOAD).
std::string without_loader_notes(const std::string& error);

// Everything a run of quarn-exec left: its lines on standard output, its
// standard error, and its ending (none if it still ran at the deadline).
struct run_result {
  std::vector<std::string> output;
  std::string error;
  std::optional<int> status;
  pid_t pid = 0;  // the process, read off its first trace line
  bool relay_resent = false;  // its target never woke in 2 s after the first relay
};

// What a relay is sent to once start-up is done.
enum class relay_to {
  nobody,       // no signal: the run is watched as it is
  main_thread,  // SIGUSR1 to the main thread, which relays to the last worker
  last_worker,  // SIGUSR1 to the last worker itself: the exec nests in it
  exec_main,    // SIGINT to the main thread, which execs itself
};

// Waits up to UNTIL for the start-up of PROCESS (pid PID, or 0 to read it
// off the lines) to end in the main thread's wait, collecting its lines into
// SEEN; true if the main thread is waiting, whether or not its line came.
bool wait_for_start_up(subject& process, pid_t& pid, std::vector<std::string>& seen,
                       deadline until);

// Runs PROCESS to its end: start-up, then AT_WAIT (if given) with the pid
// and the workers, then the relay RELAY (if the start-up ended in the wait),
// then every line, standard error and the ending, each step ending by UNTIL.
// PID is the process's id if known (it writes no lines), else 0. With
// RESEND, a relay whose target thread, 2 s later, still sleeps where it
// slept and has not woken since is sent once more (and the result says so):
// under strace, rarely, a signal sent to the waiting main thread is never
// delivered. A target that has woken has taken it, however long the rest
// takes, and is never sent a second relay.
run_result drive(subject& process, relay_to relay, deadline until, pid_t pid = 0,
                 const std::function<void(pid_t, const std::vector<pid_t>&)>& at_wait = {},
                 bool resend = false);

// Starts quarn-exec with ARGS (argv[0] "quarn-exec") as OPTIONS say.
subject start_with(const start_options& options, const std::vector<std::string>& args);

// True if process PID exists and has not ended (is no zombie).
bool alive(pid_t pid);

// The thread ids of PID's workers, read off its "created" lines in OUTPUT.
std::vector<pid_t> created_ids(const std::vector<std::string>& output, pid_t pid);

// Counts in SEEN (as malformed), for TRIAL, every line of OUTPUT that is
// neither a whole trace line of PID with a message the program writes -- the
// start-up messages START in their order, each once, then waits, one relay
// and one "exec EXE" -- nor, after the exec, a line of the probe. A lost line
// is no fault (a failed write loses it), nor is the first part of one that
// the exec cut (at the buffer's end, or after the first character a
// one-byte buffer writes alone), with the probe's first line after it.
// With BUFFERED (a stream that may write one line in two parts), the last
// text may be the first part of a line the process ended in the middle of.
void check_lines(const std::vector<std::string>& output, pid_t pid,
                 const std::vector<std::string>& start, const std::string& exe,
                 figures& seen, long trial, bool buffered = false);

// The text the C library gives for error number ERROR.
std::string error_text(int error);

// The children of process PID, from /proc.
std::vector<pid_t> children_of(pid_t pid);

}  // namespace quarn::faults
