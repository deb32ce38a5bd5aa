// SPDX-License-Identifier: MIT
// Starting the program under test the way a master starts it: where the
// binaries are, the command line with or without the readiness options, its
// standard output buffered from outside, and what a test prints about a
// subject when a check fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "master.h"

namespace quarn::testing {

using namespace std::chrono_literals;

// The quarn-exec binary under test: $QUARN_EXEC, else the one this build made.
const std::string& subject_path();

// quarn-probe, the program that subjects exec into in these tests.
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

// True if the program under test is a 32-bit ELF file.
bool subject_is_32_bit();

// The preloaded shim (tests/faults/shim), built for the word size of the
// program under test, or empty if none was built for it. Among other things
// it sets stdout's buffering as QUARN_SETVBUF says.
const std::string& shim_path();

// A hook for the child that runs BEFORE (if any), then preloads the shim with
// the environment VARIABLES set (QUARN_SETVBUF, QUARN_FAIL_ALLOC, ...): the
// new image inherits them, and the shim acts in every image it loads into.
// Ends the child with status 126 if they cannot be set.
std::function<void()> with_shim(const std::map<std::string, std::string>& variables,
                                std::function<void()> before = {});

// The default deadline for a single step of a test.
inline deadline soon() { return after(10s); }

// "-m <this thread> -s <readiness signal>": the options that have the
// program signal this thread once it is ready.
std::vector<std::string> readiness_options();

// A way the subject's standard output can be buffered, set from outside the
// program as users do it: the C library's own choice for a terminal (line by
// line), or one that stdbuf(1) or the shim's QUARN_SETVBUF sets.
struct buffering {
  std::string name;     // for messages: "terminal", "stdbuf -o0", ...
  std::string stdbuf;   // stdbuf's option, or empty for none
  std::string setvbuf;  // the shim's QUARN_SETVBUF, used where stdbuf is
                        // empty or its library cannot load into the program
  bool lines_show;      // each line reaches the terminal as it is written
};

// Every buffering the black-box tests run the program under: the terminal's
// own, and stdbuf's unbuffered, line-buffered, 16-byte and 4096-byte full
// buffers (set by the shim where stdbuf cannot be).
const std::vector<buffering>& buffering_modes();

// Whether a subject is to send its readiness signal, and whether start()
// waits for it.
enum class readiness {
  none,     // no -m and -s
  asked,    // -m and -s before the arguments; the test waits itself
  awaited,  // and start() waits for it, failing the test if it does not come
};

// How start() starts a subject: the readiness options, the state the process
// is given (output, signals, a hook just before the exec) and the buffering
// of its standard output (none: the C library's own).
struct start_how {
  readiness ready = readiness::none;
  start_options state = {};
  const buffering* buffered = nullptr;
};

// Starts quarn-exec with ARGS (after argv[0] "quarn-exec" and the readiness
// options HOW asks for) as HOW says: through stdbuf, which execs it (the
// process id is the same), or with the shim preloaded where stdbuf cannot
// load into the program.
subject start(const std::vector<std::string>& args, const start_how& how = {});

// The argument vector start() gives the program for ARGS and READY, with
// PROGRAM as argv[0]: the readiness options, if asked for, then ARGS. With
// the program's path as PROGRAM, the command line a tool runs it with.
std::vector<std::string> command_line(const std::vector<std::string>& args,
                                      readiness ready = readiness::none,
                                      const std::string& program = "quarn-exec");

// What a test saw of a subject, for a failure message: its ending ("still
// running" if none), its standard error and its last lines.
std::string describe_run(const std::optional<int>& status, const std::string& error,
                         const std::vector<std::string>& lines);

// Waits for the thread TID, traced by this one, to stop: the signal that
// stopped it, or 0 if it ended instead or did not stop by the deadline.
int traced_stop(pid_t tid, deadline until);

}  // namespace quarn::testing
