// SPDX-License-Identifier: MIT
// The live session, run as a person runs it (on a terminal), with its
// timeline checked row by row: the start-up, the readiness signal, the relay,
// the exec and the ending; and the endings of sessions that go wrong.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "subject.h"

namespace quarn::testing {
namespace {

// One row of the timeline, printed as "%9.3f ms  %-10s %s".
struct row {
  double ms = 0;
  std::string who;
  std::string what;
};

// Splits LINE into a row, or nothing if it is not one.
std::optional<row> parse_row(const std::string& line) {
  const size_t unit = line.find(" ms  ");
  constexpr size_t who_width = 10;
  if (unit == std::string::npos || line.size() <= unit + 5 + who_width + 1 ||
      line[unit + 5 + who_width] != ' ')
    return std::nullopt;
  row parsed;
  const std::string time = line.substr(0, unit);
  char* end = nullptr;
  parsed.ms = strtod(time.c_str(), &end);
  if (end == time.c_str() || *end != '\0') return std::nullopt;
  parsed.who = line.substr(unit + 5, who_width);
  parsed.who.erase(parsed.who.find_last_not_of(' ') + 1);
  parsed.what = line.substr(unit + 5 + who_width + 1);
  return parsed;
}

// What a finished run of quarn-session showed.
struct session_run {
  pid_t pid = 0;                     // the session's own process id
  std::string header;                // "master PID starts: ..."
  std::vector<row> rows;             // the timeline
  std::string subject_error;         // the subject's, shown after the rows
  std::string error;                 // its own standard error
  std::string status;                // how it ended
  std::chrono::milliseconds took{};  // from start to end
};

// Runs quarn-session with SUBJECT on a terminal to its end and parses what it
// printed, failing the test on a line that belongs nowhere.
session_run run_session(const std::string& subject) {
  const auto started = clock::now();
  quarn::subject session = spawn(QUARN_SESSION, {"quarn-session", subject});
  session_run run;
  run.pid = session.pid();
  std::vector<std::string> lines = session.read_lines(after(30s));
  run.error = session.read_error(soon());
  auto status = session.wait_exit(soon());
  run.status = status ? describe_wait_status(*status) : "still running";
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);

  EXPECT_GE(lines.size(), 2u) << "no header";
  if (lines.size() < 2) return run;
  run.header = lines[0];
  EXPECT_EQ(lines[1], "") << "the header is followed by one empty line";
  size_t i = 2;
  for (; i < lines.size() && lines[i] != "standard error:"; ++i) {
    auto one = parse_row(lines[i]);
    EXPECT_TRUE(one.has_value()) << "not a timeline row: [" << lines[i] << "]";
    if (one) run.rows.push_back(*one);
  }
  while (++i < lines.size()) run.subject_error += lines[i] + "\n";
  return run;
}

// The trace line in a row, with its writer's name checked against the ids:
// "main" for the main thread, "worker N" for the Nth id in WORKERS.
std::optional<trace_line> traced(const row& one, pid_t pid,
                                 const std::vector<pid_t>& workers) {
  auto line = parse_trace_line(one.what);
  EXPECT_TRUE(line.has_value()) << "not a trace line: " << one.what;
  if (!line) return line;
  EXPECT_EQ(line->pid, pid) << one.what;
  std::string expected = line->tid == pid ? "main" : "?";
  for (size_t i = 0; i < workers.size(); ++i)
    if (workers[i] == line->tid) expected = "worker " + std::to_string(i + 1);
  EXPECT_EQ(one.who, expected) << one.what;
  return line;
}

TEST(Session, TimelineFollowsReadinessRelayAndExec) {
  session_run run = run_session(subject_path());
  EXPECT_EQ(run.status, "exit 0");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.subject_error, "");
  const std::string master = std::to_string(run.pid);
  const std::string signal = std::to_string(readiness_signal());
  EXPECT_EQ(run.header, "master " + master + " starts: quarn-exec -c 2 -m " + master +
                            " -s " + signal + " /bin/echo hello from the new image");
  ASSERT_GE(run.rows.size(), 16u);
  for (size_t i = 1; i < run.rows.size(); ++i)
    EXPECT_LE(run.rows[i - 1].ms, run.rows[i].ms) << "rows in the order they came";

  // Start-up: ten trace lines, then the master's two steps.
  auto first = parse_trace_line(run.rows[0].what);
  ASSERT_TRUE(first.has_value());
  const pid_t pid = first->pid;
  const std::string subject = std::to_string(pid);
  std::vector<pid_t> workers;
  for (size_t i : {6u, 7u}) {
    auto created = parse_trace_line(run.rows[i].what);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->message, "created");
    workers.push_back(created->tid);
  }
  EXPECT_NE(workers[0], workers[1]);
  const std::vector<std::string> start_up = {
      "nr_threads = 2", "master pid = " + master, "master sig = " + signal,
      "timeout = 0", "exec exe = /bin/echo", "creating 2 threads", "created",
      "created", "send sig " + signal + " to pid " + master, "calling sigsuspend"};
  for (size_t i = 0; i < start_up.size(); ++i) {
    auto line = traced(run.rows[i], pid, workers);
    if (line) {
      EXPECT_EQ(line->message, start_up[i]);
    }
  }
  EXPECT_EQ(run.rows[10].who, "master");
  EXPECT_EQ(run.rows[10].what, "readiness signal " + signal + " received from process " + subject);
  EXPECT_EQ(run.rows[11].who, "master");
  EXPECT_EQ(run.rows[11].what, "SIGUSR1 sent to process " + subject);

  // The relay, taken by any thread, then the last worker's exec; a relay
  // taken by the main thread may end its wait before the exec ends it.
  std::vector<row> relay(run.rows.begin() + 12, run.rows.end() - 2);
  std::optional<trace_line> random_line, exec_line;
  int waits = 0;
  for (const row& one : relay) {
    auto line = traced(one, pid, workers);
    if (!line) continue;
    if (line->message == "random " + std::to_string(workers[1]) && !random_line) {
      random_line = line;
    } else if (line->message == "exec /bin/echo" && random_line && !exec_line) {
      exec_line = line;
      EXPECT_EQ(line->tid, workers[1]) << "the last worker execs";
    } else if (line->message == "calling sigsuspend" && random_line) {
      ++waits;
      EXPECT_EQ(random_line->tid, pid) << "only a relay in the main thread ends its wait";
    } else {
      ADD_FAILURE() << "out of place: " << one.what;
    }
  }
  EXPECT_TRUE(random_line && exec_line) << "relay and exec";
  EXPECT_LE(waits, 1);

  // The new image's output, and the ending.
  const row& printed = run.rows[run.rows.size() - 2];
  EXPECT_EQ(printed.who, "new image");
  EXPECT_EQ(printed.what, "hello from the new image");
  EXPECT_EQ(run.rows.back().who, "master");
  EXPECT_EQ(run.rows.back().what, "process " + subject + " exited with status 0");
}

// Subjects that go wrong, made as scripts in a scratch directory: each execs
// the real program, or not, with the session's arguments changed.
class SessionEnding : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarn-session-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& path : made_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }
  // A subject script NAME running BODY; the session's arguments are
  // -c 2 -m MASTER -s SIGNAL /bin/echo TEXT, so $4 is MASTER and $6 SIGNAL.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    made_.push_back(path);
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(SessionEnding, SaysHowTheSubjectEndedAndFails) {
  const std::string program = subject_path();
  struct ending_row {
    std::string name;
    std::string subject;     // the path given to quarn-session
    std::string last;        // the last row's text, after "process PID "
    std::string error;       // what quarn-session's standard error holds
    std::string reported;    // the subject's standard error, as shown
    bool ready;              // whether the subject got as far as readiness
  };
  const std::vector<ending_row> cases = {
      {"missing program", dir_ + "/missing", "exited with status 127",
       "did not complete its start-up", "", false},
      {"ends at once", script("ends", "exit 3"), "exited with status 3",
       "did not complete its start-up", "", false},
      {"relay without a worker",
       script("no-workers", "exec " + program + " -c 0 -m \"$4\" -s \"$6\" /bin/echo x"),
       "killed by SIGABRT", "", "tkill: Invalid argument\n", true},
      {"new image fails",
       script("image-fails", "exec " + program + " -c 1 -m \"$4\" -s \"$6\" /bin/false"),
       "exited with status 1", "", "", true},
  };
  for (const ending_row& one : cases) {
    SCOPED_TRACE(one.name);
    session_run run = run_session(one.subject);
    EXPECT_EQ(run.status, "exit 1");
    EXPECT_LT(run.took, 5s) << "an ended subject is not waited for";
    if (!one.error.empty()) {
      EXPECT_NE(run.error.find(one.error), std::string::npos) << run.error;
    } else {
      EXPECT_EQ(run.error, "");
    }
    EXPECT_EQ(run.subject_error, one.reported);
    bool readiness = false;
    for (const row& r : run.rows)
      if (r.who == "master" && r.what.rfind("readiness signal ", 0) == 0) readiness = true;
    EXPECT_EQ(readiness, one.ready);
    ASSERT_FALSE(run.rows.empty());
    EXPECT_EQ(run.rows.back().who, "master");
    const std::string& last = run.rows.back().what;
    EXPECT_TRUE(last.rfind("process ", 0) == 0 && last.size() > one.last.size() &&
                last.compare(last.size() - one.last.size(), std::string::npos,
                             one.last) == 0)
        << last;
  }
}

}  // namespace
}  // namespace quarn::testing
