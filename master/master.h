// SPDX-License-Identifier: MIT
// The master side of quarn-exec, one header a job: deadlines, spawning and
// reaping a subject, its readiness signal, its trace lines, the operation a
// master has it do, its ids in a pid namespace of its own, /proc, and wait
// statuses. Every wait takes a deadline and gives up when it passes.
#pragma once

#include "deadline.h"
#include "operation.h"
#include "pid_map.h"
#include "probe_line.h"
#include "proc.h"
#include "readiness.h"
#include "spawn.h"
#include "trace_lines.h"
#include "wait_status.h"
