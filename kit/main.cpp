// SPDX-License-Identifier: MIT
// quarn-check: runs each scenario with quarn-exec under a tool (or bare) and
// gives each a verdict. See quarn-check(1).
#include <fnmatch.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "master.h"
#include "report.h"
#include "run.h"

namespace {

using namespace quarn::kit;
namespace fs = std::filesystem;

constexpr int exit_passed = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_cannot_run = 77;
constexpr int exit_kit_broken = 99;

// Ends quarn-check with STATUS after saying WHY on standard error.
[[noreturn]] void stop(int status, const std::string& why) {
  std::cerr << "quarn-check: " << why << "\n";
  std::exit(status);
}

// The options as given.
struct options {
  bool list = false;
  std::vector<std::string> globs;
  int repeat = 1;
  double timeout = 30;
  int jobs = 1;
  bool load = false;
  std::string keep;
  std::string adapter = "none";
  std::string tool_status = "passes";
  std::string junit;
  std::string json;
  std::string subject;
  std::string probe;
  std::vector<std::string> tool;
};

// Parses the command line; a usage error ends quarn-check with status 2.
options parse_options(int argc, char** argv) {
  options o;
  CLI::App app{
      "quarn-check [OPTIONS] [--] [TOOL [TOOL-ARGS...]]\n"
      "Runs each scenario with quarn-exec under TOOL (or bare) and gives each "
      "a verdict.",
      "quarn-check"};
  app.footer(
      "{log} and {events} in TOOL-ARGS become per-run file paths. See "
      "quarn-check(1).");
  app.add_flag("--list", o.list,
               "List the scenarios' ids and descriptions, and exit");
  app.add_option("--scenario", o.globs,
                 "Run only the scenarios whose ids match GLOB (repeatable)")
      ->type_name("GLOB")
      ->allow_extra_args(false);
  app.add_option("--repeat", o.repeat, "Run each scenario N times")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--timeout", o.timeout,
                 "Seconds per run (relay/1000 and chain/50: four times that)")
      ->type_name("S")
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--jobs", o.jobs, "Runs in parallel")
      ->type_name("N")
      ->check(CLI::Range(1, 1024));
  app.add_flag("--load", o.load,
               "A busy loop on every core while the scenarios run");
  app.add_option("--keep", o.keep, "Keep the logs of failing runs in DIR")
      ->type_name("DIR");
  app.add_option("--adapter", o.adapter, "How to read what TOOL reported")
      ->check(CLI::IsMember({"none", "events", "strace", "perf", "bpftrace"}));
  app.add_option(
         "--tool-status", o.tool_status,
         "Whether TOOL exits with the subject's status (passes) or its own")
      ->check(CLI::IsMember({"passes", "own"}));
  app.add_option("--junit", o.junit, "Write the verdicts as JUnit XML to FILE")
      ->type_name("FILE");
  app.add_option(
         "--json", o.json,
         "Write the verdicts and every run's observations as JSON to FILE")
      ->type_name("FILE");
  app.add_option("--subject", o.subject, "The quarn-exec to drive")
      ->type_name("PATH");
  app.add_option("--probe", o.probe, "The quarn-probe it execs")
      ->type_name("PATH");
  app.prefix_command();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(exit_passed);
  } catch (const CLI::ParseError& error) {
    stop(exit_usage, std::string(error.what()) + " (see --help)");
  }
  o.tool = app.remaining();
  // An option quarn-check does not know ends its options as a prefix
  // command would: it is a usage error unless "--" came first.
  if (!o.tool.empty() && o.tool.front() == "--") {
    o.tool.erase(o.tool.begin());
  } else if (!o.tool.empty() && o.tool.front().size() > 1 &&
             o.tool.front()[0] == '-') {
    stop(exit_usage,
         "unknown option " + o.tool.front() +
             " (see --help; put -- before a TOOL that begins with -)");
  }
  return o;
}

// The folder of quarn-check's own executable.
fs::path own_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    stop(exit_kit_broken, "cannot read /proc/self/exe: " + error.message());
  return self.parent_path();
}

// True if PATH is an executable regular file.
bool executable(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// NAME found the way a shell finds a command, or empty.
std::string find_command(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate =
        (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// The scenarios the globs select, in table order; a glob that matches
// nothing is a usage error.
std::vector<const scenario*> select_scenarios(
    const std::vector<std::string>& globs) {
  std::vector<const scenario*> chosen;
  for (const std::string& glob : globs) {
    bool any = false;
    for (const scenario& s : all_scenarios())
      any = any || fnmatch(glob.c_str(), s.id.c_str(), 0) == 0;
    if (!any)
      stop(exit_usage,
           "--scenario " + glob + " matches no scenario (see --list)");
  }
  for (const scenario& s : all_scenarios()) {
    bool wanted = globs.empty();
    for (const std::string& glob : globs)
      wanted = wanted || fnmatch(glob.c_str(), s.id.c_str(), 0) == 0;
    if (wanted) chosen.push_back(&s);
  }
  return chosen;
}

// True if some TOOL-ARG holds PLACEHOLDER.
bool mentions(const std::vector<std::string>& tool, const char* placeholder) {
  for (size_t i = 1; i < tool.size(); ++i)
    if (tool[i].find(placeholder) != std::string::npos) return true;
  return false;
}

// The busy loops of --load: one child process per core, which dies with
// quarn-check should it end first.
class cpu_load {
 public:
  explicit cpu_load(bool wanted) {
    if (!wanted) return;
    // The cores quarn-check may run on (taskset's, say), not the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                    ? CPU_COUNT(&allowed)
                    : 1;
    cores = std::max(1, cores);
    for (int i = 0; i < cores; ++i) {
      pid_t pid = fork();
      if (pid < 0)
        stop(exit_kit_broken,
             std::string("fork for --load: ") + strerror(errno));
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) __asm__ volatile("" ::: "memory");
      }
      loops_.push_back(pid);
    }
  }
  const std::vector<pid_t>& loops() const { return loops_; }
  ~cpu_load() {
    for (pid_t pid : loops_) (void)kill(pid, SIGKILL);
    for (pid_t pid : loops_) (void)waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> loops_;
};

// True if no run of any scenario got as far as the subject's first line.
bool tool_never_started_subject(const std::vector<scenario_result>& results) {
  for (const scenario_result& r : results)
    for (const run_record& run : r.runs)
      if (run.subject_pid != 0 || run.timed_out) return false;
  return true;
}

}  // namespace

namespace {

// The kit's work, from the options to the verdicts; its exit status.
int check(int argc, char** argv) {
  // The readiness signal: SIGUSR2 unless the caller chose one, since
  // qemu-user moves the real-time signals' numbers but passes SIGUSR2.
  setenv("QUARN_READINESS_SIGNAL", "12", 0);
  sigset_t readiness;
  sigemptyset(&readiness);
  sigaddset(&readiness, quarn::readiness_signal());
  pthread_sigmask(SIG_BLOCK, &readiness,
                  nullptr);  // every job thread inherits it
  signal(SIGPIPE, SIG_IGN);
  // An interrupt, a hang-up or a termination is taken by one thread, which
  // ends every run's processes before quarn-check ends.
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, stop);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // Options, scenarios, the subject, the probe and the tool.
  options o = parse_options(argc, argv);
  std::vector<const scenario*> chosen = select_scenarios(o.globs);
  if (o.list) {
    for (const scenario* s : chosen)
      std::cout << s->id << "\t" << s->description << "\n";
    return exit_passed;
  }
  run_settings settings;
  settings.subject =
      o.subject.empty() ? (own_folder() / "quarn-exec").string() : o.subject;
  settings.probe =
      o.probe.empty() ? (own_folder() / "quarn-probe").string() : o.probe;
  for (std::string* path : {&settings.subject, &settings.probe}) {
    if (!executable(*path))
      stop(exit_kit_broken,
           "no executable " + *path + " (give --subject or --probe)");
    *path = fs::absolute(*path).string();
  }
  settings.timeout_seconds = o.timeout;
  settings.tool_status_own = o.tool_status == "own";
  settings.keep_dir = o.keep;
  settings.adapter = o.adapter == "events"     ? adapter_kind::events
                     : o.adapter == "strace"   ? adapter_kind::strace
                     : o.adapter == "perf"     ? adapter_kind::perf
                     : o.adapter == "bpftrace" ? adapter_kind::bpftrace
                                               : adapter_kind::none;
  // bpftrace -c takes the command as one word and at most 255 arguments, so
  // it cannot start the subject: a wrapper that starts it does.
  if (settings.adapter == adapter_kind::bpftrace)
    stop(exit_usage,
         "--adapter bpftrace: bpftrace -c cannot start the subject (one word, "
         "at most 255 arguments); use the wrapper that starts it and writes "
         "the events format: --adapter events kit/bpftrace-events {events}");
  if (settings.adapter != adapter_kind::none && o.tool.empty())
    stop(exit_usage, "--adapter " + o.adapter + " needs a TOOL");
  if (settings.adapter == adapter_kind::events && !mentions(o.tool, "{events}"))
    stop(exit_usage,
         "--adapter events needs {events} in TOOL-ARGS, where the tool writes "
         "its events");
  if (settings.adapter != adapter_kind::events &&
      settings.adapter != adapter_kind::none && !mentions(o.tool, "{log}"))
    stop(exit_usage,
         "--adapter " + o.adapter +
             " needs {log} in TOOL-ARGS, where the tool writes its log");
  if (!o.keep.empty()) {
    std::error_code error;
    fs::create_directories(o.keep, error);
    if (error)
      stop(exit_kit_broken,
           "cannot make --keep " + o.keep + ": " + error.message());
  }
  if (!o.tool.empty()) {
    std::string found = find_command(o.tool.front());
    if (found.empty())
      stop(exit_cannot_run,
           "TOOL " + o.tool.front() + " not found or not executable" +
               (o.tool.front().find('/') == std::string::npos ? " in PATH"
                                                              : ""));
    settings.tool = o.tool;
    settings.tool.front() = found;
  }

  // The runs: every (scenario, run) pair, the longest first, over the jobs.
  std::vector<scenario_result> results(chosen.size());
  std::vector<std::pair<size_t, int>> work;
  for (size_t i = 0; i < chosen.size(); ++i) {
    results[i].s = chosen[i];
    results[i].runs.resize(static_cast<size_t>(o.repeat));
  }
  for (int run = 0; run < o.repeat; ++run)
    for (size_t i = 0; i < chosen.size(); ++i) work.emplace_back(i, run);
  std::stable_sort(work.begin(), work.end(), [&](const auto& a, const auto& b) {
    return chosen[a.first]->timeout_scale > chosen[b.first]->timeout_scale;
  });
  std::atomic<size_t> next{0};
  std::mutex broken_lock;
  std::string broken;
  {
    cpu_load load(o.load);
    adopt_orphans(load.loops());
    std::thread([stops] {
      int taken = 0;
      if (sigwait(&stops, &taken) != 0) return;
      end_every_run();
      std::cerr << "quarn-check: " << sigabbrev_np(taken)
                << ": every run's processes killed\n";
      _exit(128 + taken);
    }).detach();
    auto job = [&] {
      for (size_t at; (at = next++) < work.size();) {
        auto [index, run] = work[at];
        try {
          results[index].runs[static_cast<size_t>(run)] =
              run_scenario(*chosen[index], run + 1, settings);
        } catch (const std::exception& error) {
          std::lock_guard<std::mutex> hold(broken_lock);
          broken = error.what();
          next = work.size();
        }
      }
    };
    std::vector<std::thread> jobs;
    for (int j = 0; j < o.jobs; ++j) jobs.emplace_back(job);
    for (std::thread& t : jobs) t.join();
  }
  if (!broken.empty()) end_every_run();  // what the failed run left
  if (!broken.empty())
    stop(exit_kit_broken, "the kit could not work: " + broken);

  // The verdicts.
  int status = exit_passed;
  for (const scenario_result& r : results)
    if (r.failed_runs() > 0) status = exit_failed;
  bool cannot_run =
      !settings.tool.empty() && tool_never_started_subject(results);
  std::string why;
  if (cannot_run) {
    const run_record& first = results.front().runs.front();
    std::string error = first.error_text.substr(0, first.error_text.find('\n'));
    why = "TOOL " + o.tool.front() +
          " could not run the subject here: it ended with " +
          (first.wait_status ? describe(ending_of(*first.wait_status))
                             : std::string("no status")) +
          " before the subject's first line" +
          (error.empty() ? "" : "; its standard error: " + error);
    status = exit_cannot_run;
    write_tap_skip(std::cout, why);
  } else {
    write_tap(std::cout, results);
  }
  for (const scenario_result& r : results) std::cerr << summary_line(r) << "\n";
  try {
    if (!o.json.empty())
      write_json(o.json, settings.tool, settings, results, status);
    if (!o.junit.empty()) write_junit(o.junit, settings.tool, results);
  } catch (const std::exception& error) {
    stop(exit_kit_broken, error.what());
  }
  if (cannot_run) std::cerr << "quarn-check: " << why << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A failure of the kit itself (a bad $QUARN_READINESS_SIGNAL, a thread or
  // a file it cannot make) ends it with 99 and the reason, never a crash.
  try {
    return check(argc, argv);
  } catch (const std::exception& error) {
    stop(exit_kit_broken,
         std::string("the kit could not work: ") + error.what());
  }
}
