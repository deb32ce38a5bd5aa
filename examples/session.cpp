// quarn-session: a whole master-and-subject session, shown as a timeline.
// Starts quarn-exec with two workers on a pseudo-terminal, waits for its
// readiness signal, sends it SIGUSR1 and follows the relay into the exec,
// printing each line with the time it arrived and the thread that wrote it.
//
//   quarn-session [QUARN_EXEC]
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "master.h"

namespace {

using namespace std::chrono_literals;

// Milliseconds since START, for the timeline's first column.
double since(quarn::clock::time_point start) {
  return std::chrono::duration<double, std::milli>(quarn::clock::now() - start).count();
}

// Who wrote LINE: "main", "worker N" (in creation order) or, for a line that
// is not a trace line, the program that replaced the subject.
std::string writer(const std::optional<quarn::trace_line>& line,
                   std::vector<pid_t>& workers) {
  if (!line) return "new image";
  if (line->tid == line->pid) return "main";
  for (size_t i = 0; i < workers.size(); ++i)
    if (workers[i] == line->tid) return "worker " + std::to_string(i + 1);
  workers.push_back(line->tid);
  return "worker " + std::to_string(workers.size());
}

// Prints every output line that arrives by UNTIL, stopping after one that
// ends with STOP_AFTER (or at the end of the output, when it is empty).
void show_lines(quarn::subject& subject, quarn::clock::time_point start,
                std::vector<pid_t>& workers, const std::string& stop_after,
                quarn::deadline until) {
  while (auto text = subject.read_line(until)) {
    auto line = quarn::parse_trace_line(*text);
    printf("%9.3f ms  %-10s %s\n", since(start), writer(line, workers).c_str(),
           text->c_str());
    if (!stop_after.empty() && text->size() >= stop_after.size() &&
        text->compare(text->size() - stop_after.size(), std::string::npos,
                      stop_after) == 0)
      return;
  }
}

// Describes a wait status in words.
std::string ending(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : QUARN_EXEC_DEFAULT;
  const std::vector<std::string> args = {
      "quarn-exec", "-c", "2", "-m", std::to_string(quarn::own_tid()), "-s",
      std::to_string(quarn::readiness_signal()), "/bin/echo",
      "hello from the new image"};

  printf("master %d starts:", quarn::own_tid());
  for (const std::string& arg : args) printf(" %s", arg.c_str());
  printf("\n\n");

  const auto start = quarn::clock::now();
  quarn::subject subject;
  try {
    subject = quarn::spawn(program, args);
  } catch (const std::exception& failure) {
    fprintf(stderr, "quarn-session: cannot start %s: %s\n", program.c_str(), failure.what());
    return 2;
  }
  std::vector<pid_t> workers;

  // Start-up: the configuration, the workers, the readiness signal.
  show_lines(subject, start, workers, ": calling sigsuspend", quarn::after(10s));
  const bool ready = subject.wait_ready(quarn::after(10s));
  if (!ready) {
    fprintf(stderr, "quarn-session: no readiness signal from %d\n", subject.pid());
    return 1;
  }
  printf("%9.3f ms  %-10s readiness signal %d received from process %d\n",
         since(start), "master", quarn::readiness_signal(), subject.pid());

  // The relay: SIGUSR1 to the process, SIGINT on to the last worker, exec.
  subject.signal_process(SIGUSR1);
  printf("%9.3f ms  %-10s SIGUSR1 sent to process %d\n", since(start), "master",
         subject.pid());
  show_lines(subject, start, workers, "", quarn::after(10s));

  auto status = subject.wait_exit(quarn::after(10s));
  if (!status) {
    fprintf(stderr, "quarn-session: process %d did not end\n", subject.pid());
    return 1;
  }
  printf("%9.3f ms  %-10s process %d %s\n", since(start), "master", subject.pid(),
         ending(*status).c_str());
  std::string errors = subject.read_error(quarn::after(1s));
  if (!errors.empty()) printf("standard error:\n%s", errors.c_str());
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1;
}
