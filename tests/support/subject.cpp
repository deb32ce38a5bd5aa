// SPDX-License-Identifier: MIT
// Starting the program under test, and describing what it did.
#include "subject.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace quarn::testing {
namespace {

// The ELF class byte (1: 32-bit, 2: 64-bit) of the file at PATH, or -1 if it
// cannot be read.
int elf_class(const std::string& path) {
  unsigned char header[5] = {};
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return -1;
  const size_t got = fread(header, 1, sizeof header, file);
  fclose(file);
  return got == sizeof header ? header[4] : -1;
}

// stdbuf, whose preloaded library sets the buffering.
constexpr const char* stdbuf_path = "/usr/bin/stdbuf";

// True if stdbuf's preloaded library can load into the program under test:
// it is of stdbuf's own word size (and not run by an emulator).
bool stdbuf_applies() {
  return !subject_is_emulated() && elf_class(stdbuf_path) == elf_class(subject_path());
}

}  // namespace

const std::string& subject_path() {
  static const std::string path = [] {
    const char* chosen = getenv("QUARN_EXEC");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen
                                                            : QUARN_EXEC_DEFAULT);
  }();
  return path;
}

const std::string& probe_path() {
  static const std::string path = QUARN_PROBE;
  return path;
}

bool subject_is_emulated() {
  static const bool emulated = [] {
    const char* flag = getenv("QUARN_EMULATED");
    return flag != nullptr && *flag != '\0';
  }();
  return emulated;
}

bool subject_is_32_bit() {
  static const bool narrow = elf_class(subject_path()) == 1;  // ELFCLASS32
  return narrow;
}

const std::string& shim_path() {
  static const std::string path = subject_is_32_bit() ? QUARN_FAULT_SHIM_I386 : QUARN_FAULT_SHIM;
  return path;
}

std::function<void()> with_shim(const std::map<std::string, std::string>& variables,
                                std::function<void()> before) {
  const std::string shim = shim_path();
  return [variables, before, shim] {
    if (before) before();
    if (setenv("LD_PRELOAD", shim.c_str(), 1) != 0) _exit(126);
    for (const auto& [name, value] : variables)
      if (setenv(name.c_str(), value.c_str(), 1) != 0) _exit(126);
  };
}

std::vector<std::string> readiness_options() {
  return readiness_arguments(own_tid(), readiness_signal());
}

const std::vector<buffering>& buffering_modes() {
  // A buffer under 128 bytes makes glibc's fwrite hand a whole line to the
  // descriptor at once, so lines still show; at 4096 nothing shows until the
  // buffer fills, and start-up fills none. A program stdbuf cannot preload
  // into gets the same buffering from the shim built for its word size; one
  // under emulation (a foreign program, and no shim of its kind) gets the
  // terminal's own only.
  static const std::vector<buffering> modes = [] {
    std::vector<buffering> all = {
        {"terminal", "", "", true},
        {"stdbuf -o0", "-o0", "unbuffered", true},
        {"stdbuf -oL", "-oL", "line", true},
        {"stdbuf -o16", "-o16", "full:16", true},
        {"stdbuf -o4096", "-o4096", "full:4096", false},
    };
    if (!stdbuf_applies()) {
      for (buffering& mode : all)
        if (!mode.setvbuf.empty()) mode.name = "setvbuf " + mode.setvbuf + " by the shim";
      if (subject_is_emulated() || shim_path().empty()) all.resize(1);
    }
    return all;
  }();
  return modes;
}

std::vector<std::string> command_line(const std::vector<std::string>& args, readiness ready,
                                      const std::string& program) {
  std::vector<std::string> argv{program};
  if (ready != readiness::none) {
    std::vector<std::string> options = readiness_options();
    argv.insert(argv.end(), options.begin(), options.end());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

subject start(const std::vector<std::string>& args, const start_how& how) {
  std::vector<std::string> argv = command_line(args, how.ready);
  start_options state = how.state;
  std::string exe = subject_path();
  if (how.buffered != nullptr && !how.buffered->stdbuf.empty() && stdbuf_applies()) {
    argv = command_line(args, how.ready, subject_path());
    argv.insert(argv.begin(), {"stdbuf", how.buffered->stdbuf});
    exe = stdbuf_path;
  } else if (how.buffered != nullptr && !how.buffered->setvbuf.empty()) {
    state.before_exec = with_shim({{"QUARN_SETVBUF", how.buffered->setvbuf}}, state.before_exec);
  }
  subject process = spawn(exe, argv, state);
  if (how.ready == readiness::awaited) {
    EXPECT_TRUE(process.wait_ready(soon())) << "no readiness signal";
  }
  return process;
}

std::string describe_run(const std::optional<int>& status, const std::string& error,
                         const std::vector<std::string>& lines) {
  constexpr size_t last = 10;
  std::string text = status ? "ended by " + describe_wait_status(*status) : "still running";
  text += "; standard error [" + error.substr(0, 1000) + "]; " + std::to_string(lines.size()) +
          " lines";
  const size_t from = lines.size() > last ? lines.size() - last : 0;
  if (!lines.empty()) text += from > 0 ? ", the last " + std::to_string(last) + ":" : ":";
  for (size_t i = from; i < lines.size(); ++i) text += "\n    " + lines[i].substr(0, 300);
  return text;
}

int traced_stop(pid_t tid, deadline until) {
  // SIGCHLD, which every stop raises, stays blocked here so that the wait
  // for it can have a deadline.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &child, nullptr);
  for (;;) {
    int status;
    pid_t done = waitpid(tid, &status, WNOHANG | __WALL);
    if (done == tid) return WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
    if (done < 0 || clock::now() >= until) return 0;
    timespec wait{0, 50'000'000};  // a SIGCHLD ends it at once
    (void)sigtimedwait(&child, nullptr, &wait);
  }
}

}  // namespace quarn::testing
