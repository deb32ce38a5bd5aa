// SPDX-License-Identifier: MIT
// What the black-box tests share: where the binaries are, how a subject is
// started the way a master starts it, and checks of its trace lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "master.h"

namespace quarn::testing {

using namespace std::chrono_literals;

// The quarn-exec binary under test: $QUARN_EXEC, else the one this build made.
const std::string& subject_path();

// The probe program that subjects exec into in these tests.
const std::string& probe_path();

// True when $QUARN_EMULATED is set: the subject runs under qemu-user, whose
// /proc shows qemu's own threads, masks and maps rather than the program's,
// so checks that read them there are skipped.
bool subject_is_emulated();

// Skips the rest of the test when the subject is emulated, naming WHAT it
// would have read under /proc.
#define QUARN_SKIP_IF_EMULATED(what)                                    \
  if (::quarn::testing::subject_is_emulated())                          \
  GTEST_SKIP() << "reads " << (what)                                    \
               << " of the subject, which under qemu-user is qemu's own"

// The default deadline for a single step of a test.
inline deadline soon() { return after(10s); }

// Starts quarn-exec with ARGS (argv[0] is "quarn-exec").
subject start(const std::vector<std::string>& args);

// Starts quarn-exec with -m <this thread> -s <readiness signal>, then ARGS,
// and waits for its readiness signal; fails the test if it does not come.
subject start_ready(const std::vector<std::string>& args);

// True if the program under test is a 32-bit ELF file.
bool subject_is_32_bit();

// The preloaded shim of the fault suite (tests/faults/shim), built for the
// word size of the program under test, or empty if none was built for it.
// Among other things it sets stdout's buffering as QUARN_SETVBUF says.
const std::string& shim_path();

// A way the subject's standard output can be buffered, set from outside the
// program as users do it: the C library's own choice for a terminal (line by
// line), or one that stdbuf(1) sets.
struct buffering {
  std::string name;    // for messages: "terminal", "stdbuf -o0", ...
  std::string stdbuf;  // stdbuf's option, or empty for the C library's choice
  std::string setvbuf;  // the same as the shim's QUARN_SETVBUF, for a program
                        // stdbuf's own preload cannot load into
  bool lines_show;     // each line reaches the terminal as it is written
};

// Every buffering the tests run the program under: the terminal's own, and
// stdbuf's unbuffered, line-buffered, 16-byte and 4096-byte full buffers.
const std::vector<buffering>& buffering_modes();

// Starts quarn-exec as start_ready does, its standard output buffered as
// MODE says: through stdbuf, which execs it (the process id is the same), or
// for a program of another word size through the shim, which does what
// stdbuf's library does.
subject start_buffered(const buffering& mode, const std::vector<std::string>& args);

// The workers' thread ids, from their "created" lines, in creation order.
std::vector<pid_t> worker_ids(const std::vector<trace_line>& lines);

// The workers of a subject start_buffered started with MODE, in creation
// order: from its "created" lines where they show (reading its start-up),
// else from /proc.
std::vector<pid_t> started_workers(subject& process, const buffering& mode);

// Lines of a subject's output up to and including its first
// "calling sigsuspend", which is the moment start-up is complete.
std::vector<std::string> start_up_lines(subject& process);

// Parses every line as a trace line, failing the test on one that is not.
std::vector<trace_line> parse_all(const std::vector<std::string>& lines);

// The probe's report, read off the lines it wrote after the exec.
struct probe_report {
  std::string argv;     // " [a] [b]"
  std::string blocked;  // " 2 10"
  long long alarm = -1;  // whole seconds left of the alarm carried over
  std::string env;      // " [QUARN_PROBE_X=1]": its variables named QUARN_PROBE_*
  pid_t pid = 0;
};
probe_report find_probe_report(const std::vector<std::string>& lines);

// Waits for the thread TID, traced by this one, to stop: the signal that
// stopped it, or 0 if it ended instead or did not stop by the deadline.
int traced_stop(pid_t tid, deadline until);

// A readable description of a wait status, for assertions.
std::string describe_status(int status);

}  // namespace quarn::testing
