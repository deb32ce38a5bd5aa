// SPDX-License-Identifier: MIT
// The exec target of the system-call sweep: linked statically without the C
// library's start-up code, its one system call is exit_group(42), so no
// failure injected into the calls quarn-exec makes can touch it.
#include <sys/syscall.h>
#include <unistd.h>

void _start(void) {
  syscall(SYS_exit_group, 42);
  for (;;) {
  }
}
