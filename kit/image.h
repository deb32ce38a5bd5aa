// SPDX-License-Identifier: MIT
// The last image of a run: how its exec names the probe (a path, another
// argv[0], a memfd, a script), what that needs made first, and what the
// probe must then report of the image it is and how it was started.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "scenarios.h"
#include "settings.h"

namespace quarn::kit {

// The descriptor memfd/3's subject is started with, the probe in a memfd,
// and execs as /proc/self/fd/N: not the lowest free one, which a tool's own
// file would take.
inline constexpr int memfd_descriptor = 7;

// A descriptor of the kit's that the tool's child gets at another number,
// without close-on-exec, so that it passes through the tool to the subject.
struct handed_descriptor {
  int fd = -1;  // the kit's own, close-on-exec; -1: none
  int as = -1;  // its number in the child
};

// What the last exec is given and what the probe must show of it.
struct image_plan {
  std::string program;   // PROGRAM, the new image's argv[0] as given
  std::string exe;       // the path execve is given: EXE with -e, else PROGRAM
  bool renamed = false;  // given as -e EXE PROGRAM
  std::vector<std::string> probe_args;  // after PROGRAM: --wait-alarm, token
  std::string script;   // the script to write at exe ("#!PROBE"), if any
  int descriptor = -1;  // the number the probe's memfd is handed on as
  // The image the subject execs before PROGRAM, with its arguments before
  // PROGRAM's (quarn-shapes -k reuse, whose child execs PROGRAM); empty:
  // the subject execs PROGRAM itself.
  std::vector<std::string> through;
  // What the probe must report.
  std::string image;              // /proc/self/exe's target
  std::string comm;               // the exec'd path's last part, as cut
  std::vector<std::string> argv;  // its arguments
  std::vector<std::pair<int, std::string>> extra_fds;  // open beyond 0 to 2
};

// The plan of S's last image in a run with FOLDER and TOKEN.
image_plan plan_image(const scenario& s, const run_settings& settings,
                      const std::string& folder, const std::string& token);

// Makes what PLAN needs before the run: the script, or the memfd holding a
// copy of PROBE, handed on as PLAN's descriptor (its fd the caller closes).
// Throws std::runtime_error when it cannot.
handed_descriptor prepare_image(const image_plan& plan,
                                const std::string& probe);

// In the child, before the exec: closes every descriptor above 2 but
// HANDED's, which it puts at its number without close-on-exec. No
// allocation (the child of a threaded process); false if a call failed.
bool keep_only(const handed_descriptor& handed) noexcept;

}  // namespace quarn::kit
