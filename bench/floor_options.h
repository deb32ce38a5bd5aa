// SPDX-License-Identifier: MIT
/* The floors' command line, quarn-exec's own: -c COUNT -m MASTER -s SIGNAL
 * -t TIMEOUT -e EXE, then PROGRAM ARGS. Read the same way by every floor,
 * so that each one's figures differ from the others' only by its threads. */
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

struct floor_options {
  int nr_threads, master_pid, master_sig, timeout;
  const char *exec_exe; /* -e, else PROGRAM */
  char **exec_argv;     /* PROGRAM ARGS */
};

/* A decimal setting as strtol reads it, clamped to 32 bits. */
static inline int floor_setting(const char *text) {
  long value = strtol(text, NULL, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return (int)value;
}

/* Reads ARGV into OPTIONS; 0, or -1 for a bad option or no PROGRAM. */
static inline int read_floor_options(int argc, char **argv, struct floor_options *options) {
  *options = (struct floor_options){0};
  if (argc < 1) return -1;
  int letter;
  while ((letter = getopt(argc, argv, "+m:s:t:e:c:")) != -1) {
    switch (letter) {
      case 'c': options->nr_threads = floor_setting(optarg); break;
      case 'm': options->master_pid = floor_setting(optarg); break;
      case 's': options->master_sig = floor_setting(optarg); break;
      case 't': options->timeout = floor_setting(optarg); break;
      case 'e': options->exec_exe = optarg; break;
      default: return -1;
    }
  }
  if (optind >= argc) return -1;
  if (options->exec_exe == NULL) options->exec_exe = argv[optind];
  options->exec_argv = &argv[optind];
  return 0;
}
