// SPDX-License-Identifier: MIT
// Runs a foreign build of quarn-exec under qemu-user as if it were a native
// program, for the black-box suites: the master library starts this wrapper,
// which becomes qemu (same process id) running the binary $QUARN_GUEST with
// the argument vector it was given, argv[0] included. Its own path can be an
// exec target too, so the emulated program can exec into itself.
// $QUARN_QEMU names the qemu-user program; qemu itself reads the target's
// library root from $QEMU_LD_PREFIX and the processor from $QEMU_CPU.
//
// With $QUARN_GUEST a folder, copies of the wrapper stand in for each program
// of that folder (the static bundles' check, .ci/steps/55-bundles): the guest
// is the program named as the wrapper's own file (the last part of
// /proc/self/exe), and $QUARN_QEMU is a folder too, whose entry of that name
// is a link to qemu, so that the process gets the guest's name (comm) as it
// would if the kernel ran the guest itself. Standard error is then left as
// it is: each exec of a wrapper would add a filter process, which outlives
// the subject for a moment after its end, and quarn-check finds the failure
// report wherever it is on standard error.
//
// When the program dies of a signal that dumps core (SIGABRT after a failure
// report, SIGSEGV), qemu adds a line of its own to standard error, "qemu:
// uncaught target signal 6 (Aborted) - core dumped", which the program on
// real hardware never writes. Standard error therefore passes through a small
// filter process that drops exactly those lines and copies the rest unchanged.
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Writes all of TEXT to FD; gives up silently if FD is gone.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the filter process: copies INPUT to standard error line by line until
// its end, dropping qemu's own "uncaught target signal" lines; then exits.
[[noreturn]] void filter_errors(int input) {
  regex_t qemu_line;
  if (regcomp(&qemu_line,
              "^qemu: uncaught target signal [0-9]+ \\(.*\\) - core dumped$",
              REG_EXTENDED | REG_NOSUB) != 0)
    _exit(126);
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(input, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      if (regexec(&qemu_line, line.c_str(), 0, nullptr, 0) != 0)
        write_all(STDERR_FILENO, line + "\n");
      pending.erase(0, newline + 1);
    }
  }
  write_all(STDERR_FILENO, pending);  // a last line without a newline
  _exit(0);
}

// Puts the filter between this process's standard error and the one it was
// given; false if that cannot be done, and standard error is left as it was.
bool filter_standard_error() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return false;
  pid_t filter = fork();
  if (filter < 0) return false;
  if (filter == 0) {
    close(pipe_ends[1]);
    // Holds nothing else of the subject's open: the terminal on standard
    // output must close when the subject ends, not when this filter does.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    filter_errors(pipe_ends[0]);
  }
  close(pipe_ends[0]);
  if (dup2(pipe_ends[1], STDERR_FILENO) < 0) return false;
  close(pipe_ends[1]);
  return true;
}

// True if PATH names a folder.
bool is_folder(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The last part of this wrapper's own file, from /proc/self/exe; empty if
// that cannot be read.
std::string own_name() {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* qemu_setting = getenv("QUARN_QEMU");
  const char* guest_setting = getenv("QUARN_GUEST");
  if (qemu_setting == nullptr || guest_setting == nullptr) {
    fprintf(stderr, "qemu-run: QUARN_QEMU and QUARN_GUEST must be set\n");
    return 127;
  }
  std::string qemu = qemu_setting;
  std::string guest = guest_setting;
  if (is_folder(guest_setting)) {
    std::string name = own_name();
    if (name.empty()) {
      perror("qemu-run: readlink /proc/self/exe");
      return 127;
    }
    guest += "/" + name;
    qemu += "/" + name;
  } else if (!filter_standard_error()) {
    perror("qemu-run: standard error filter");
    return 127;
  }
  // The kernel gives an empty argument vector an empty argv[0]; so does this.
  std::vector<char*> args{qemu.data(), const_cast<char*>("-0"),
                          argc > 0 ? argv[0] : const_cast<char*>(""),
                          guest.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp(qemu.c_str(), args.data());
  perror("qemu-run: exec qemu");
  return 127;
}
