/* SPDX-License-Identifier: MIT */
/* The line quarn-probe writes, as both of its sides know it: the probe that
 * writes it (C library only) and the master library's parser that reads it
 * back. Its mark, its fields in the order they come, how a value and a list
 * are written, its options and its exit statuses; plain C, so that the probe
 * includes it without anything of C++.
 *
 *   quarn-probe: token=T pid=P tid=T tasks=A,B comm=C exe=E execfn=F ppid=N
 *     blocked=S,S pending=S,S ignored=S,S alarm=SEC.USEC fds=N:TARGET,...
 *     argv=A,B env=NAME=VALUE,...
 *
 * all on one line, the fields separated by single spaces. */
#ifndef QUARN_PROBE_FORMAT_H
#define QUARN_PROBE_FORMAT_H

/* What the line begins with. A tool's own text may stand before it on the
 * same line, and a first part of a line the exec cut short. */
#define QUARN_PROBE_MARK "quarn-probe: "

/* A list with no items; a list or value that could not be read. Lists are
 * comma-separated. A value is percent-encoded (%20) where it holds a space,
 * a comma, a percent sign or a byte that is not printable, and a value that
 * is "-" alone is written %2D, so that it is not taken for an empty list. */
#define QUARN_PROBE_EMPTY "-"
#define QUARN_PROBE_UNKNOWN "?"

/* The environment variables the probe reports: a test's own, by their name. */
#define QUARN_PROBE_VARIABLES "QUARN_PROBE_"

/* The options, taken as the first argument only (after the script's path,
 * which AT_EXECFN names, when the probe is the interpreter of a #! script);
 * the next argument is the token, and every argument is reported in argv.
 * With --wait-alarm the probe waits, once its line is out, for the alarm
 * carried over the exec to end it, at most this many seconds after it is
 * due; with --wait it waits until a signal ends it. */
#define QUARN_PROBE_WAIT_ALARM "--wait-alarm"
#define QUARN_PROBE_WAIT "--wait"
#define QUARN_PROBE_ALARM_GRACE 10

/* The exit statuses. */
enum quarn_probe_status {
  QUARN_PROBE_UNWRITTEN = 1,   /* the line could not be written */
  QUARN_PROBE_REPORTED = 42,   /* the line was written */
  QUARN_PROBE_NO_ALARM = 43,   /* --wait-alarm, and no alarm was pending */
  QUARN_PROBE_ALARM_LATE = 44, /* --wait-alarm, and the alarm did not end it */
};

/* The fields, in the order the line holds them. */
enum quarn_probe_field {
  QUARN_PROBE_TOKEN,   /* the token argument, "-" if none */
  QUARN_PROBE_PID,     /* getpid() */
  QUARN_PROBE_TID,     /* gettid() */
  QUARN_PROBE_TASKS,   /* the thread ids in /proc/self/task, ascending */
  QUARN_PROBE_COMM,    /* /proc/self/comm */
  QUARN_PROBE_EXE,     /* the target of /proc/self/exe */
  QUARN_PROBE_EXECFN,  /* getauxval(AT_EXECFN): the path given to execve */
  QUARN_PROBE_PPID,    /* getppid() */
  QUARN_PROBE_BLOCKED, /* the signals blocked, from sigprocmask */
  QUARN_PROBE_PENDING, /* the signals pending, from sigpending */
  QUARN_PROBE_IGNORED, /* the signals whose action is SIG_IGN, from sigaction */
  QUARN_PROBE_ALARM,   /* SEC.USEC left on the real-time timer (getitimer) */
  QUARN_PROBE_FDS,     /* NUMBER:TARGET of each open descriptor, ascending */
  QUARN_PROBE_ARGV,    /* every argument, argv[0] first */
  QUARN_PROBE_ENV,     /* NAME=VALUE of each variable named QUARN_PROBE_* */
  QUARN_PROBE_FIELDS   /* how many there are */
};

/* The name of each field, as "NAME=" stands before its value. */
static const char* const quarn_probe_field_names[QUARN_PROBE_FIELDS] = {
    "token",   "pid",     "tid",     "tasks", "comm", "exe",  "execfn", "ppid",
    "blocked", "pending", "ignored", "alarm", "fds",  "argv", "env"};

#endif /* QUARN_PROBE_FORMAT_H */
