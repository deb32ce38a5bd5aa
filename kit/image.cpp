// SPDX-License-Identifier: MIT
// The last image's plan, the script or memfd it needs, and the descriptor
// handed through the tool.
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

// Debian 12's kernel headers predate it; a kernel that does not know it
// refuses it (EINVAL), and execs every memfd anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace quarn::kit {

namespace {

// The name the probe's memfd is made with, which /proc/self/exe shows.
constexpr const char* memfd_name = "quarn-probe";

// The argv[0] argv0/3 gives the probe: a name, not where it is.
constexpr const char* renamed_program = "not-the-path";

// The script script/3 execs, in the run's folder.
constexpr const char* script_name = "probe-script";

// Throws the kit's own failure, naming WHAT and errno.
[[noreturn]] void kit_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// The command name the kernel gives an image exec'd as PATH: its last part,
// cut to 15 bytes.
std::string comm_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1).substr(0, 15);
}

// A memfd holding a copy of the file PATH, close-on-exec here.
int memfd_copy(const std::string& path) {
  int memfd = memfd_create(memfd_name, MFD_CLOEXEC | MFD_EXEC);
  if (memfd < 0 && errno == EINVAL)
    memfd = memfd_create(memfd_name, MFD_CLOEXEC);
  if (memfd < 0) kit_failure("memfd_create");
  const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    close(memfd);
    kit_failure("open " + path);
  }
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(from, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    ssize_t put = got < 0 ? -1 : write(memfd, chunk, static_cast<size_t>(got));
    if (got < 0 || put != got) {
      if (put >= 0) errno = EIO;  // a short write to memory
      const std::string what = got < 0 ? "read " + path : "write to a memfd";
      close(from);
      close(memfd);
      kit_failure(what);
    }
  }
  close(from);
  return memfd;
}

}  // namespace

image_plan plan_image(const scenario& s, const run_settings& settings,
                      const std::string& folder, const std::string& token) {
  image_plan plan;
  if (s.exec_fails) {
    plan.program = plan.exe = folder + "/no-such-program";
    return plan;
  }
  if (s.alarm_seconds > 0) plan.probe_args.push_back("--wait-alarm");
  plan.probe_args.push_back(token);
  plan.image = settings.probe;
  switch (s.image) {
    case image_path::direct: plan.program = plan.exe = settings.probe; break;
    case image_path::renamed:
      plan.program = renamed_program;
      plan.exe = settings.probe;
      plan.renamed = true;
      break;
    case image_path::memfd:
      plan.descriptor = memfd_descriptor;
      plan.program = plan.exe =
          "/proc/self/fd/" + std::to_string(plan.descriptor);
      plan.image = std::string("/memfd:") + memfd_name + " (deleted)";
      plan.extra_fds.emplace_back(plan.descriptor, plan.image);
      break;
    case image_path::script:
      plan.program = plan.exe = folder + "/" + script_name;
      plan.script = "#!" + settings.probe + "\n";
      break;
    case image_path::reuse:
      plan.program = plan.exe = settings.probe;
      plan.through = {settings.shapes, "-k", "reuse"};
      break;
  }
  plan.comm = comm_of(plan.exe);
  // The kernel runs a script's interpreter with the script's path in place
  // of argv[0], after the interpreter's own.
  if (!plan.script.empty())
    plan.argv = {settings.probe, plan.exe};
  else
    plan.argv = {plan.program};
  plan.argv.insert(plan.argv.end(), plan.probe_args.begin(),
                   plan.probe_args.end());
  return plan;
}

handed_descriptor prepare_image(const image_plan& plan,
                                const std::string& probe) {
  if (!plan.script.empty()) {
    // The kernel reads at most 255 bytes of "#!" line, up to a blank.
    if (plan.script.size() > 256 ||
        plan.script.find_first_of(" \t", 2) != std::string::npos)
      throw std::runtime_error(
          "the probe's path cannot be a script's interpreter (longer than "
          "253 bytes, or with a blank): " +
          probe);
    std::ofstream file(plan.exe);
    if (!(file << plan.script) || !file.flush())
      kit_failure("write " + plan.exe);
    if (chmod(plan.exe.c_str(), 0700) != 0) kit_failure("chmod " + plan.exe);
  }
  if (plan.descriptor < 0) return {};
  return {memfd_copy(probe), plan.descriptor};
}

bool keep_only(const handed_descriptor& handed) noexcept {
  const int as = handed.as;
  if (as < 0) return close_range(3, ~0U, 0) == 0;
  // dup2 clears close-on-exec on the copy, but leaves a descriptor already
  // at that number alone.
  if (handed.fd == as ? fcntl(as, F_SETFD, 0) != 0 : dup2(handed.fd, as) < 0)
    return false;
  return (as == 3 || close_range(3, static_cast<unsigned>(as) - 1, 0) == 0) &&
         close_range(static_cast<unsigned>(as) + 1, ~0U, 0) == 0;
}

}  // namespace quarn::kit
