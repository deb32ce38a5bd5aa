// SPDX-License-Identifier: MIT
// quarn-session: a whole master-and-subject session, shown as a timeline.
// Starts quarn-exec with two workers on a pseudo-terminal, waits for its
// readiness signal, sends it SIGUSR1 and follows the relay into the exec,
// printing each line with the time it arrived and the thread that wrote it,
// and at the end how the process ended.
//
//   quarn-session [QUARN_EXEC]
//
// Exits with 0 when the session went all the way and the new image exited
// with 0, with 1 when it did not, and with 2 when the subject cannot start.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "master.h"

namespace {

using namespace std::chrono_literals;

// How long each step of the session may take before the master gives up.
constexpr auto step_time = 10s;

// The subject's program after the exec, and what it prints.
constexpr char new_image[] = "/bin/echo";
constexpr char greeting[] = "hello from the new image";

// A running session: the subject, when it started, and its workers' ids.
struct session {
  quarn::subject subject;
  quarn::clock::time_point start;
  std::vector<pid_t> workers;  // in the order their "created" lines came
};

// Milliseconds since START, for the timeline's first column.
double since(quarn::clock::time_point start) {
  return std::chrono::duration<double, std::milli>(quarn::clock::now() - start)
      .count();
}

// Prints one timeline row: the time now, who did it, what happened.
void row(const session& s, const std::string& who, const std::string& what) {
  printf("%9.3f ms  %-10s %s\n", since(s.start), who.c_str(), what.c_str());
}

// Who wrote LINE: "main", "worker N" (in creation order; a "created" line
// introduces a new one) or, for a line that is not a trace line, the program
// that replaced the subject.
std::string writer(const std::optional<quarn::trace_line>& line,
                   std::vector<pid_t>& workers) {
  if (!line) return "new image";
  if (line->tid == line->pid) return "main";
  for (size_t i = 0; i < workers.size(); ++i)
    if (workers[i] == line->tid) return "worker " + std::to_string(i + 1);
  workers.push_back(line->tid);
  return "worker " + std::to_string(workers.size());
}

// True if TEXT ends with SUFFIX.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Prints every output line that arrives by UNTIL as a row. Stops after a line
// ending with STOP_AFTER and returns true; returns false at the deadline or at
// the end of the output (the only ending wanted when STOP_AFTER is empty).
bool show_lines(session& s, const std::string& stop_after,
                quarn::deadline until) {
  while (auto text = s.subject.read_line(until)) {
    row(s, writer(quarn::parse_trace_line(*text), s.workers), *text);
    if (!stop_after.empty() && ends_with(*text, stop_after)) return true;
  }
  // read_line gives nothing both at the end and at the deadline.
  return stop_after.empty() && quarn::clock::now() < until;
}

// Describes a wait status in words.
std::string ending(int status) {
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// The command line the subject is started with: two workers, and this thread
// as the master that gets the readiness signal.
std::vector<std::string> subject_arguments() {
  return {"quarn-exec", "-c", "2", "-m", std::to_string(quarn::own_tid()),
          "-s", std::to_string(quarn::readiness_signal()), new_image, greeting};
}

// Reaps the subject and prints how it ended, then anything it wrote to
// standard error; the wait status, or nothing if it did not end in time.
std::optional<int> finish(session& s) {
  auto status = s.subject.wait_exit(quarn::after(step_time));
  if (!status) {
    fprintf(stderr, "quarn-session: process %d did not end\n", s.subject.pid());
    return std::nullopt;
  }
  row(s, "master", "process " + std::to_string(s.subject.pid()) + " " +
                       ending(*status));
  std::string errors = s.subject.read_error(quarn::after(1s));
  if (!errors.empty()) printf("standard error:\n%s", errors.c_str());
  return status;
}

// Start-up: the configuration lines, the workers, then the readiness signal.
// False, with the reason on standard error, if the subject is not ready.
bool follow_start_up(session& s) {
  if (!show_lines(s, ": calling sigsuspend", quarn::after(step_time))) {
    // The output ended or stalled before the wait: say how the process ended.
    fprintf(stderr, "quarn-session: process %d did not complete its start-up\n",
            s.subject.pid());
    (void)finish(s);
    return false;
  }
  if (!s.subject.wait_ready(quarn::after(step_time))) {
    fprintf(stderr, "quarn-session: no readiness signal from process %d\n",
            s.subject.pid());
    return false;
  }
  row(s, "master", "readiness signal " +
                       std::to_string(quarn::readiness_signal()) +
                       " received from process " + std::to_string(s.subject.pid()));
  return true;
}

// The relay: SIGUSR1 to the process, SIGINT on to the last worker, the exec,
// and the new image's output up to its end.
void follow_relay(session& s) {
  s.subject.signal_process(SIGUSR1);
  row(s, "master", "SIGUSR1 sent to process " + std::to_string(s.subject.pid()));
  if (!show_lines(s, "", quarn::after(step_time)))
    fprintf(stderr, "quarn-session: the output did not end in time\n");
}

// The whole session with SUBJECT as the program: 0 when the new image exited
// with 0, 1 when the session stopped short or the image failed, 2 when the
// subject cannot be started.
int run_session(const std::string& subject) {
  const std::vector<std::string> args = subject_arguments();
  printf("master %d starts:", quarn::own_tid());
  for (const std::string& arg : args) printf(" %s", arg.c_str());
  printf("\n\n");

  session s;
  s.start = quarn::clock::now();
  try {
    s.subject = quarn::spawn(subject, args);
  } catch (const std::exception& failure) {
    fprintf(stderr, "quarn-session: cannot start %s: %s\n", subject.c_str(),
            failure.what());
    return 2;
  }
  if (!follow_start_up(s)) return 1;
  follow_relay(s);
  auto status = finish(s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A person may pipe the timeline on: each row should still show at once.
  if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0) perror("quarn-session: setvbuf");
  try {
    return run_session(argc > 1 ? argv[1] : QUARN_EXEC_DEFAULT);
  } catch (const std::exception& failure) {
    // A signal or a wait the master library could not make.
    fprintf(stderr, "quarn-session: %s\n", failure.what());
    return 1;
  }
}
