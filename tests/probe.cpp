// SPDX-License-Identifier: MIT
// The program the tests have quarn-exec exec into: it reports what it was
// given (arguments, blocked signals, process id, the alarm carried over) and
// then exits with status 42, or with "--wait" among its arguments waits until
// a signal ends it.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

int main(int argc, char** argv) {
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
  printf("probe pid: %d\n", getpid());
  fflush(stdout);

  while (wait) pause();
  return 42;
}
