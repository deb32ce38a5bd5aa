// SPDX-License-Identifier: MIT
// Attach mode: the tool started with the ready subject's pid, waited for
// until it is ready, and ended after the subject.
#include "attach.h"

#include <sys/wait.h>

#include "adapters.h"
#include "operation.h"
#include "proc.h"
#include "reaper.h"
#include "tool_start.h"
#include "wait_status.h"

namespace quarn::kit {

namespace {

using namespace std::chrono_literals;

// The first line of TEXT that holds WORDS, or empty.
std::string line_with(const std::string& text, const std::string& words) {
  size_t at = text.find(words);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// The first line of TEXT, at most 300 bytes of it.
std::string first_line(const std::string& text) {
  return text.substr(0, std::min(text.find('\n'), size_t{300}));
}

// One run's tool, started beside its subject once the subject is ready.
class attacher final : public run_hooks {
 public:
  attacher(const scenario& s, const run_settings& settings, std::string folder,
           deadline until)
      : s_(s), settings_(settings), folder_(std::move(folder)), until_(until) {}

  // Starts the tool with the subject's ids and waits until it is ready.
  bool ready(run_record& r, const std::vector<pid_t>& workers) override {
    const pid_t pid = r.subject_pid;
    const pid_t tid = roles_of(s_.send, pid, workers).signalled;
    const std::vector<std::pair<std::string, std::string>> values{
        {"{pid}", std::to_string(pid)},   {"{tid}", std::to_string(tid)},
        {"{log}", folder_ + "/log"},      {"{events}", folder_ + "/events"},
        {"{ready}", folder_ + "/ready"}};
    for (const std::string& arg : settings_.tool)
      r.tool_command.push_back(expand_placeholders(arg, values));
    output_file_ = folder_ + "/tool-output";
    tool_ = start_beside(r.tool_command, output_file_, r.token);
    r.attacher_pid = tool_.pid();
    const ready_condition condition = condition_of();
    switch (wait_until_ready(tool_, output_file_, condition, pid, until_)) {
      case readiness_end::ready:
        r.attached_threads = task_ids(pid);
        return true;
      case readiness_end::timed_out:
        r.timed_out = true;
        r.waiting_for = describe(condition, pid);
        r.threads = thread_states(pid);
        return false;
      case readiness_end::tool_ended:
        break;
    }
    // The tool ended before it was ready: refused by the kernel (the run is
    // skipped), or a failure of the tool.
    finish_tool(r, true);
    r.tool_output = read_file(output_file_);
    r.cannot_attach = attach_refusal(r.tool_output, s_);
    if (r.cannot_attach.empty())
      r.failures.push_back(
          {"attach", describe(condition, pid),
           "none: the tool ended first, with " + tool_status(r) +
               (r.tool_output.empty() ? std::string()
                                      : "; its output: " + first_line(r.tool_output))});
    return false;
  }

  // Once the subject has been reaped: the tool ends by itself (it has
  // nothing left to trace) unless the run was abandoned; its end must be
  // its own exit, not a crash.
  void ended(run_record& r) override {
    if (r.attacher_pid == 0 || finished_) return;
    const bool normal = !r.timed_out && r.wait_status.has_value() &&
                        r.failures.empty() && r.cannot_attach.empty();
    if (normal && !tool_.wait_ended(until_)) {
      r.failures.push_back({"the tool's end",
                            "the tool to exit once the subject had ended",
                            "still running at the deadline (killed)"});
    }
    if (!tool_.ended()) end_tool(tool_.pid());
    finish_tool(r, normal);
    r.tool_output = read_file(output_file_);
    if (normal && r.tool_wait_status && WIFSIGNALED(*r.tool_wait_status))
      r.failures.push_back({"the tool's end", "an exit of its own, not a crash",
                            tool_status(r) + (r.tool_output.empty()
                                                  ? std::string()
                                                  : "; its output: " +
                                                        first_line(r.tool_output))});
  }

 private:
  // The ready condition the user named, else the ptrace attach.
  ready_condition condition_of() const {
    ready_condition condition;
    if (!settings_.ready_line.empty()) {
      condition.how = ready_condition::kind::line;
      condition.pattern = settings_.ready_line;
    } else {
      for (const std::string& arg : settings_.tool)
        if (arg.find("{ready}") != std::string::npos) {
          condition.how = ready_condition::kind::file;
          condition.path = folder_ + "/ready";
        }
    }
    return condition;
  }

  // Ends what the tool left in its group and behind it, and reaps it; what
  // was left counts against the run if COUNTED.
  void finish_tool(run_record& r, bool counted) {
    if (finished_) return;
    finished_ = true;
    std::vector<std::string> left = end_group(tool_.pid(), counted);
    r.tool_wait_status = tool_.wait_exit(after(10'000ms));
    for (std::string& name : end_orphans(tool_.pid())) left.push_back(std::move(name));
    if (counted && !left.empty()) {
      std::string names;
      for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
      r.failures.push_back({"processes left running",
                            "none once the attached tool has ended",
                            names + " (killed)"});
    }
  }

  static std::string tool_status(const run_record& r) {
    return r.tool_wait_status ? describe_wait_status(*r.tool_wait_status)
                              : std::string("no status");
  }

  const scenario& s_;
  const run_settings& settings_;
  std::string folder_;
  deadline until_;
  std::string output_file_;
  subject tool_;
  bool finished_ = false;  // reaped, with what it left ended
};

}  // namespace

std::unique_ptr<run_hooks> attach_hooks(const scenario& s,
                                        const run_settings& settings,
                                        const std::string& folder,
                                        deadline until) {
  return std::make_unique<attacher>(s, settings, folder, until);
}

std::string attach_refusal(const std::string& tool_output, const scenario& s) {
  std::string line = line_with(tool_output, "Operation not permitted");
  if (line.empty()) line = line_with(tool_output, "EPERM");
  if (line.empty()) return "";
  // The kit starts the tool once the zombie shape's leader is a zombie,
  // which no privilege lets a tool attach to.
  if (s.form == shape::zombie)
    return "the kernel refused the attach (EPERM): " + line +
           " (the main thread has ended: the kernel refuses an attach to a zombie "
           "leader by its process id)";
  std::string scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
  while (!scope.empty() && scope.back() == '\n') scope.pop_back();
  return "the kernel refused the attach (EPERM): " + line +
         (scope.empty() ? std::string(" (no Yama ptrace_scope here: the tool lacks the "
                                      "privilege to trace the subject)")
                        : " (kernel.yama.ptrace_scope is " + scope + ")");
}

}  // namespace quarn::kit
