// SPDX-License-Identifier: MIT
// The command line: quarn-exec [OPTION] PROGRAM ARGS ...
// Turns the options into the four settings and the exec target, reports the
// configuration as trace lines and hands over to the start-up sequence.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "core.h"
#include "diagnostics.h"

namespace {

constexpr char usage_text[] =
    "Usage: quarn-exec [OPTION] PROGRAM ARGS ...\n"
    "On receipt of a signal, perform the operation:\n"
    "    SIGINT (cntrl-c)   The signaled thread execs PROGRAM with ARGS\n"
    "    SIGUSR1            Signal a non-main thread with SIGINT (it execs)\n"
    "    SIGABORT (cntrl-\\) Abort program.\n"
    "Where valid options are:\n"
    "    -e EXE           Instead of PROGRAM, exec EXE\n"
    "    -c COUNT         Create COUNT threads\n"
    "    -t TIMEOUT       Set an ALARM to TIMEOUT seconds; after which exit\n"
    "                     Default is to not exit\n"
    "    -s SIGNAL\n"
    "    -m MASTER        Once running, send SIGNAL to process MASTER\n"
    "                     Default is to send signal 0 to process 0\n"
    "    <program> ...    Program to exec.\n";

// Writes the usage text to standard output and exits with status 1; the
// normal exit flushes the stream.
[[noreturn]] void show_usage() {
  (void)fputs(usage_text, stdout);  // the exit flushes it; nothing to add
  exit(1);
}

// Reads a decimal setting the way strtol does (leading space, one sign, stop
// at the first non-digit, 0 without digits, never an error) and clamps it to
// 32 bits, so that the value is the same where long is 64 bits wide.
int to_setting(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  int nr_threads = 0;
  int master_pid = 0;
  int master_sig = 0;
  int timeout = 0;

  // An empty argument vector has no operand. getopt must not see it: it
  // would read past the vector's terminating null into the environment.
  if (argc < 1) show_usage();

  // Options. The leading "+" stops at PROGRAM, so everything from there on is
  // its own; getopt reports a bad letter or a missing argument itself.
  int letter;
  while ((letter = getopt(argc, argv, "+m:s:t:e:c:")) != -1) {
    switch (letter) {
      case 'c': nr_threads = to_setting(optarg); break;
      case 'm': master_pid = to_setting(optarg); break;
      case 's': master_sig = to_setting(optarg); break;
      case 't': timeout = to_setting(optarg); break;
      case 'e': exec_exe = optarg; break;
      default: exit(1);  // '?': getopt has said why on standard error
    }
  }
  if (optind >= argc) show_usage();

  // The exec target points into our own vectors; nothing is copied.
  if (exec_exe == nullptr) exec_exe = argv[optind];
  exec_argv = &argv[optind];
  exec_envp = envp;

  // Start-up step 1 (the manual's numbering): the configuration lines.
  trace("nr_threads = %d", nr_threads);
  trace("master pid = %d", master_pid);
  trace("master sig = %d", master_sig);
  trace("timeout = %d", timeout);
  trace("exec exe = %s", exec_exe);

  run_start_up(nr_threads, master_pid, master_sig, timeout);
}
