// SPDX-License-Identifier: MIT
// Reading a subject's output: its trace lines, its workers and the probe's
// report (its line read through the master library's parser), and checks
// that every line is whole and one the program writes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "subject.h"
#include "trials.h"

namespace quarn::testing {

// Lines of a subject's output up to and including its first
// "calling sigsuspend", which is the moment start-up is complete.
std::vector<std::string> start_up_lines(subject& process);

// Parses every line as a trace line, failing the test on one that is not.
std::vector<trace_line> parse_all(const std::vector<std::string>& lines);

// The workers of process PID in the order they were created, read off
// /proc/PID/task, which lists a process's threads in that order (the main
// thread first, left out here). For a subject whose lines do not show.
std::vector<pid_t> workers_in_creation_order(pid_t pid);

// The workers of a subject start() started with the buffering MODE, in
// creation order: from its "created" lines where they show (reading its
// start-up), else from /proc.
std::vector<pid_t> started_workers(subject& process, const buffering& mode);

// The probe's report, read off the line it wrote after the exec: what the
// tests compare, given as the text they compare it as, and the whole state.
struct probe_report {
  std::string argv;     // " [a] [b]": every argument, argv[0] first
  std::string blocked;  // " 2 10": the blocked signals below 32
  long long alarm = -1;  // whole seconds left of the alarm carried over
  std::string env;      // " [QUARN_PROBE_X=1]": its variables named QUARN_PROBE_*
  pid_t pid = 0;
  probe_state state;    // every field of the line
};

// The report of the last probe line in LINES, or nothing if none is there.
std::optional<probe_report> probe_report_in(const std::vector<std::string>& lines);

// The same, failing the test if the probe did not report.
probe_report find_probe_report(const std::vector<std::string>& lines);

// True if LINE is the probe's line, whole: its mark first, then every field.
bool is_probe_line(const std::string& line);

// True if OUTPUT holds the probe's line naming pid PID.
bool probe_reported(const std::vector<std::string>& output, pid_t pid);

// Lines of PROCESS's standard output up to and including the probe's line;
// the lines so far if the output ends or time is up first.
std::vector<std::string> lines_until_probe(subject& process, deadline until);

// The trace lines of OUTPUT, up to the probe's line; every line that is
// neither a trace line nor (from there on) a probe line is counted as
// malformed in SEEN, with an example naming TRIAL.
std::vector<trace_line> trace_part(const std::vector<std::string>& output,
                                   figures& seen, long trial);

// The messages, in order, that quarn-exec started with
// {"-c", WORKERS, EXE} and the readiness options (or without READINESS,
// without them) writes up to its first wait.
std::vector<std::string> start_up_messages(int workers, const std::string& exe,
                                           bool readiness = true);

// Counts in SEEN, for TRIAL, the lines of LINES that do not follow the
// start-up messages EXPECTED (written by the main thread of PID, "created" by
// distinct other threads); returns the index just past the start-up lines.
size_t check_start_up(const std::vector<trace_line>& lines,
                      const std::vector<std::string>& expected, pid_t pid,
                      figures& seen, long trial);

// Counts in SEEN (as malformed), for TRIAL, every line of OUTPUT that is
// neither a whole trace line of PID with a message the program writes -- the
// start-up messages START in their order, each once, then waits, one relay
// and one "exec EXE" -- nor, after the exec, the probe's line. A lost line
// is no fault (a failed write loses it), nor is the first part of one that
// the exec cut (at the buffer's end, or after the first character a
// one-byte buffer writes alone), with the probe's line after it on the
// same line.
// With BUFFERED (a stream that may write one line in two parts), the last
// text may be the first part of a line the process ended in the middle of.
void check_lines(const std::vector<std::string>& output, pid_t pid,
                 const std::vector<std::string>& start, const std::string& exe,
                 figures& seen, long trial, bool buffered = false);

}  // namespace quarn::testing
