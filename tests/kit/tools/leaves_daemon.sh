#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A tool that leaves a daemon behind in every run: a sleeper in a session of
# its own (as fakeroot's faked and other helpers make), then the command.
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
exec "$@"
