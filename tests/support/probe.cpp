// SPDX-License-Identifier: MIT
// The program the tests have quarn-exec exec into: it reports what it was
// given (arguments, blocked signals, the alarm carried over, the variables of
// its environment named QUARN_PROBE_*, process id) and
// then exits with status 42, or with "--wait" among its arguments waits until
// a signal ends it.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char** argv, char** envp) {
  bool wait = false;
  printf("probe argv:");
  for (int i = 0; i < argc; ++i) {
    printf(" [%s]", argv[i]);
    if (strcmp(argv[i], "--wait") == 0) wait = true;
  }
  printf("\n");

  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  printf("probe blocked:");
  for (int signal = 1; signal < 32; ++signal)
    if (sigismember(&blocked, signal)) printf(" %d", signal);
  printf("\n");
  itimerval alarm_left;
  getitimer(ITIMER_REAL, &alarm_left);
  printf("probe alarm: %lld\n", static_cast<long long>(alarm_left.it_value.tv_sec));
  // Only the tests' own variables: the rest of the environment is the test
  // runner's and differs from one machine to the next.
  printf("probe env:");
  for (char** entry = envp; *entry != nullptr; ++entry)
    if (strncmp(*entry, "QUARN_PROBE_", 12) == 0) printf(" [%s]", *entry);
  printf("\n");
  printf("probe pid: %d\n", getpid());
  fflush(stdout);

  while (wait) pause();
  return 42;
}
