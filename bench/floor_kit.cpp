// SPDX-License-Identifier: MIT
// quarn-floor-kit: the kit's floor, the least any master pays for one run of
// relay/3. Each run opens a pseudo-terminal, spawns
//
//   [TOOL ARGS...] quarn-exec -m TID -s SIG -c 3 quarn-probe TOKEN
//
// reads the start-up lines (which name the workers), takes the readiness
// signal, sends SIGUSR1 to the last worker (relay/3's own operation, so the
// subject and the tool do the same work as under the kit), reads the output
// to its end and reaps the process it started. Nothing is checked but that
// it ended with the probe's status: whatever quarn-check pays beyond this is
// the price of its checks and of its own way of working.
//
//   quarn-floor-kit [--runs N] [--subject PATH] [--probe PATH] [--]
//                   [TOOL [TOOL-ARGS...]]
//
// "{log}" in TOOL-ARGS becomes a file in a temporary folder, the same for
// every run, removed at the end. Prints the runs and the time per run.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "master.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The floor's settings from its command line.
struct options {
  long runs = 200;
  std::string subject, probe;
  std::vector<std::string> tool;  // TOOL and TOOL-ARGS; empty: bare
};

// Ends the floor with status 2 after saying WHY.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "quarn-floor-kit: %s\nusage: quarn-floor-kit [--runs N] "
               "[--subject PATH] [--probe PATH] [--] [TOOL [TOOL-ARGS...]]\n",
               why.c_str());
  std::exit(2);
}

// The folder of the floor's own executable, where quarn-exec and
// quarn-probe are by default.
fs::path own_folder() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Parses the command line; the first word that is not an option begins TOOL.
options parse_options(int argc, char** argv) {
  options o;
  int at = 1;
  for (; at < argc; ++at) {
    std::string word = argv[at];
    if (word == "--") {
      ++at;
      break;
    }
    if (word.empty() || word[0] != '-') break;
    if (at + 1 >= argc) usage(word + " needs a value");
    std::string value = argv[++at];
    if (word == "--runs") {
      char* end = nullptr;
      o.runs = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || o.runs < 1) usage("--runs takes a positive number");
    } else if (word == "--subject") {
      o.subject = value;
    } else if (word == "--probe") {
      o.probe = value;
    } else {
      usage("unknown option " + word);
    }
  }
  o.tool.assign(argv + at, argv + argc);
  if (o.subject.empty()) o.subject = (own_folder() / "quarn-exec").string();
  if (o.probe.empty()) o.probe = (own_folder() / "quarn-probe").string();
  return o;
}

// TEXT with every "{log}" replaced by LOG.
std::string with_log(std::string text, const std::string& log) {
  for (size_t at; (at = text.find("{log}")) != std::string::npos;)
    text.replace(at, 5, log);
  return text;
}

// NAME found in $PATH the way a shell finds a command; NAME itself if it
// holds a slash or is not found (the spawn then fails and says so).
std::string find_command(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = std::min(folders.find(':', start), folders.size());
    fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return name;
}

// Takes the readiness signal from whichever process sends it (under a tool
// the subject is not the process the floor started) and returns its sender;
// 0 at the deadline.
pid_t take_readiness(quarn::deadline until) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, quarn::readiness_signal());
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        until - quarn::clock::now());
    if (left.count() <= 0) return 0;
    timespec wait{static_cast<time_t>(left.count() / 1'000'000'000),
                  static_cast<long>(left.count() % 1'000'000'000)};
    siginfo_t info{};
    if (sigtimedwait(&set, &info, &wait) > 0) return info.si_pid;
    if (errno == EAGAIN) return 0;
    if (errno != EINTR)
      throw std::runtime_error(std::string("sigtimedwait: ") + strerror(errno));
  }
}

// One run: the spawn, the start-up lines, the readiness, SIGUSR1 to the last
// worker, the output to its end, the reaping.
void one_run(const std::vector<std::string>& argv, long number) {
  quarn::deadline until = quarn::after(30'000ms);
  // The child shares the floor's memory until its exec, as the kit's do:
  // the cheapest start a master has.
  quarn::start_options start;
  start.shared_memory = true;
  quarn::subject run = quarn::spawn(argv.front(), argv, start);
  // The start-up lines, for the last worker's thread id.
  quarn::trace_reader trace;
  bool started = false;
  while (!started) {
    std::optional<std::string> line = run.read_line(until);
    if (!line)
      throw std::runtime_error("the output ended before the start-up did");
    started = trace.take(*line);
  }
  pid_t subject = take_readiness(until);
  if (subject <= 0) throw std::runtime_error("no readiness signal");
  const pid_t last = quarn::roles_of(quarn::operation::relay_last_worker,
                                     subject, trace.workers())
                         .signalled;
  if (last == 0) throw std::runtime_error("no worker to signal");
  if (syscall(SYS_tgkill, subject, last, SIGUSR1) != 0)
    throw std::runtime_error(std::string("tgkill: ") + strerror(errno));
  (void)run.read_lines(until);
  std::optional<int> status = run.wait_exit(until);
  if (!status || !WIFEXITED(*status) ||
      WEXITSTATUS(*status) != quarn::probe_status)
    throw std::runtime_error("run " + std::to_string(number) +
                             " did not end with the probe's status " +
                             std::to_string(quarn::probe_status));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The readiness signal quarn-check uses, so that both pay the same.
    setenv("QUARN_READINESS_SIGNAL", "12", 0);
    options o = parse_options(argc, argv);

    // The command line of every run; a tool's {log} in a folder of its own.
    std::string folder;
    if (!o.tool.empty()) {
      std::string pattern =
          (fs::temp_directory_path() / "quarn-floor-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
      folder = pattern;
    }
    std::vector<std::string> command;
    if (!o.tool.empty()) o.tool.front() = find_command(o.tool.front());
    for (const std::string& word : o.tool)
      command.push_back(with_log(word, folder + "/log"));
    command.insert(command.end(),
                   {o.subject, "-m", std::to_string(quarn::own_tid()), "-s",
                    std::to_string(quarn::readiness_signal()), "-c", "3",
                    o.probe, "floor-token"});

    // The runs, one after another.
    auto started = quarn::clock::now();
    for (long number = 1; number <= o.runs; ++number) one_run(command, number);
    std::chrono::duration<double, std::milli> took =
        quarn::clock::now() - started;

    if (!folder.empty()) fs::remove_all(folder);
    std::printf("quarn-floor-kit: %ld runs in %.3f s, %.3f ms a run\n", o.runs,
                took.count() / 1000,
                took.count() / static_cast<double>(o.runs));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarn-floor-kit: %s\n", error.what());
    return 1;
  }
}
