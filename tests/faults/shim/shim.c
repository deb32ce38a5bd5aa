// SPDX-License-Identifier: MIT
// A preloaded library (LD_PRELOAD) that puts a program in two states from
// outside, each chosen by an environment variable:
//
//   QUARN_SETVBUF=unbuffered | line | line:SIZE | full:SIZE
//       sets standard output's buffering with setvbuf before main, the way
//       stdbuf does (SIZE bytes of buffer, allocated here).
//   QUARN_FAIL_ALLOC=main:N | worker:N
//       makes the Nth call of malloc, calloc or realloc fail with ENOMEM,
//       counting from 1 the calls made in the main thread, or the calls made
//       in all other threads together. Only in a program whose argv[0] ends
//       in "quarn-exec": the image it execs into inherits the variable too
//       and must not fail.
//   QUARN_ALLOC_LOG=PATH
//       appends a line "main|worker COUNT SIZE" to PATH for each such call,
//       so that a test can see how many calls each class makes, and when.
//
// Allocations are passed on to the C library's own __libc_malloc and kin;
// memalign and the other aligned allocators are not counted.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);

enum { main_class, worker_class };
static const char* const class_names[] = {"main", "worker"};

// Set by the constructor, before any thread but the main one exists.
static int armed;            // counting: in quarn-exec, with something to do
static int fail_class = -1;  // the class whose call FAIL_AT fails, or -1
static long fail_at;
static int log_fd = -1;
static atomic_long calls[2];

// Sets standard output's buffering as SETTING asks; ignores a setting it cannot read.
static void set_buffering(const char* setting) {
  const char* colon = strchr(setting, ':');
  size_t size = colon != NULL ? strtoul(colon + 1, NULL, 10) : 0;
  if (strcmp(setting, "unbuffered") == 0) {
    (void)setvbuf(stdout, NULL, _IONBF, 0);
    return;
  }
  int mode;
  if (strncmp(setting, "line", 4) == 0) mode = _IOLBF;
  else if (strncmp(setting, "full", 4) == 0) mode = _IOFBF;
  else return;
  // Without a buffer of its own, setvbuf ignores the size and later
  // allocates the default one; the buffer lives as long as the process.
  char* buffer = size > 0 ? __libc_malloc(size) : NULL;
  (void)setvbuf(stdout, buffer, mode, buffer != NULL ? size : 0);
}

// Reads QUARN_FAIL_ALLOC ("main:N" or "worker:N") into fail_class/fail_at.
static void read_failure(const char* setting) {
  const char* colon = strchr(setting, ':');
  if (colon == NULL) return;
  for (int class = main_class; class <= worker_class; ++class)
    if (strncmp(setting, class_names[class], (size_t)(colon - setting)) == 0 &&
        strlen(class_names[class]) == (size_t)(colon - setting))
      fail_class = class;
  fail_at = strtol(colon + 1, NULL, 10);
}

__attribute__((constructor)) static void start(int argc, char** argv, char** envp) {
  (void)envp;
  const char* buffering = getenv("QUARN_SETVBUF");
  if (buffering != NULL) set_buffering(buffering);

  const char* name = argc > 0 && argv[0] != NULL ? argv[0] : "";
  size_t length = strlen(name);
  if (length < 10 || strcmp(name + length - 10, "quarn-exec") != 0) return;
  const char* failure = getenv("QUARN_FAIL_ALLOC");
  if (failure != NULL) read_failure(failure);
  const char* log = getenv("QUARN_ALLOC_LOG");
  if (log != NULL) log_fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  armed = fail_class >= 0 || log_fd >= 0;
}

// Counts one allocation of SIZE bytes in the calling thread's class; true if
// it is the one to fail.
static int counted_failure(size_t size) {
  if (!armed) return 0;
  int class = syscall(SYS_gettid) == getpid() ? main_class : worker_class;
  long count = atomic_fetch_add(&calls[class], 1) + 1;
  if (log_fd >= 0) {
    char line[64];  // snprintf with these conversions allocates nothing
    int n = snprintf(line, sizeof line, "%s %ld %zu\n", class_names[class], count, size);
    if (n > 0) (void)!write(log_fd, line, (size_t)n);
  }
  return class == fail_class && count == fail_at;
}

void* malloc(size_t size) {
  if (counted_failure(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (counted_failure(count * size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  if (counted_failure(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(old, size);
}
