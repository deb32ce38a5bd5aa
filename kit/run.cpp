// SPDX-License-Identifier: MIT
// One run, from its folder and command to its failures.
#include "run.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "adapters.h"
#include "attach.h"
#include "driver.h"
#include "events_check.h"
#include "observe.h"
#include "operation.h"
#include "pid_namespace.h"
#include "proc.h"
#include "readiness.h"
#include "truth.h"

namespace quarn::kit {

namespace {

namespace fs = std::filesystem;

// The file in a run's folder that takes the tool's standard error: opened
// anew and emptied by each run's start, so it is kept from one to the next.
constexpr const char* error_file = "stderr";

// Throws the kit's own failure, naming WHAT and errno.
[[noreturn]] void kit_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// A new folder for a job's runs.
std::string make_run_folder() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/quarn-check-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) kit_failure("mkdtemp " + pattern);
  return pattern;
}

// A token no other run has, which the probe echoes.
std::string new_token() {
  static std::atomic<unsigned> counter{0};
  std::string token = "r";  // appended: GCC 12 -O3 warns falsely on "r" + string
  token += std::to_string(getpid());
  token += '-';
  token += std::to_string(++counter);
  return token;
}

// The subject's arguments after its own path, for every image of S. The last
// image execs as IMAGE says; earlier ones exec the subject again (-e), named
// after their generation. quarn-shapes takes its shape first.
std::vector<std::string> subject_arguments(const scenario& s,
                                           const run_settings& settings,
                                           const image_plan& image,
                                           pid_t master, int readiness) {
  std::vector<std::string> args;
  if (s.form != shape::none) args = {"-k", shape_name(s.form)};
  for (int g = 0; g < s.generations; ++g) {
    for (std::string& arg : image_arguments({.master = master,
                            .signal = readiness,
                            .workers = s.workers,
                            .timeout = s.alarm_seconds}))
      args.push_back(std::move(arg));
    if (g + 1 < s.generations) {
      args.insert(args.end(), {"-e", settings.subject,
                               "generation-" + std::to_string(g + 1)});
    } else {
      if (image.renamed) args.insert(args.end(), {"-e", image.exe});
      args.insert(args.end(), image.through.begin(), image.through.end());
      args.push_back(image.program);
      args.insert(args.end(), image.probe_args.begin(), image.probe_args.end());
    }
  }
  return args;
}

// Names the files of the run's FOLDER in the failures' texts as a reader
// finds them: by their KEPT copies, or, the folder being emptied for the
// next run, by their names alone.
void name_run_files(std::vector<failure>& failures, const std::string& folder,
                    const std::string& kept) {
  const std::string from = folder + "/", to = kept.empty() ? "" : kept + "/";
  for (failure& f : failures)
    for (std::string* text : {&f.what, &f.expected, &f.seen})
      for (size_t at = text->find(from); at != std::string::npos;
           at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

}  // namespace

void judge_events(run_record& r, const event_list& list, const adapter& reader,
                  bool subject_only) {
  if (!r.facts) return;
  // A tool inside the pid namespace the kit made for the run reports its
  // ids, as a ptrace tool does there, unless it reads host ids (an eBPF
  // tool does): the report that never names the subject's host id gives
  // the namespace's.
  const run_facts facts = as_tool_sees(
      *r.facts, r.ids,
      r.facts->child && r.ids.separate() &&
          std::none_of(list.events.begin(), list.events.end(), [&](const event& e) {
            return e.pid == r.facts->pid || e.tid == r.facts->pid;
          }));
  // The subject's threads over every image: another process's events (an
  // observer's report holds every process's) are none of this run's.
  const std::set<pid_t> tids = subject_tids(facts);
  // An event timed outside the run (the steady clock's seconds, as the
  // proc connector gives them) is another process's that had the same id.
  const auto within_run = [&](const event& e) {
    return !e.time || (*e.time >= r.started && *e.time <= r.started + r.seconds);
  };
  // The reuse child is another process, found by its exec.
  const pid_t child = subject_only ? child_in(list.events, facts) : 0;
  for (const event& e : list.events)
    if (!subject_only ||
        ((of_subject(e, tids) || (child != 0 && e.pid == child)) && within_run(e)))
      r.events.push_back(e);
  for (const std::string& error : list.errors)
    r.failures.push_back({"events", "a readable report", error});
  if (!list.errors.empty()) return;
  report_checks found = check_report(subject_only ? r.events : list.events, facts,
                                     list.declared.value_or(reader.reports));
  for (failure& f : found.failures) f.what = "events: " + f.what;
  r.failures.insert(r.failures.end(), found.failures.begin(), found.failures.end());
  r.checks_made = std::move(found.made);
  r.unchecked = std::move(found.not_made);
}

run_folder::~run_folder() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

const std::string& run_folder::for_next_run() {
  if (path_.empty()) {
    path_ = make_run_folder();
    return path_;
  }
  std::error_code error;
  for (fs::directory_iterator entry(path_, error), end; !error && entry != end;
       entry.increment(error))
    if (entry->path().filename() != error_file &&
        fs::remove_all(entry->path(), error) == static_cast<std::uintmax_t>(-1))
      break;
  if (error)
    throw std::runtime_error("emptying " + path_ + ": " + error.message());
  return path_;
}

run_record run_scenario(const scenario& s, int run,
                        const run_settings& settings, run_folder& own_folder) {
  run_record r;
  r.scenario = s.id;
  r.run = run;
  r.token = new_token();
  // Its own observer first, if it has one: the run begins once it watches.
  std::unique_ptr<run_observer> watching =
      settings.observe_each ? observer_for_run(settings, r.token) : nullptr;
  if (watching) {
    r.observer_not_ready = watching->start();
    if (!r.observer_not_ready.empty()) {
      r.failures.push_back({"the observer", "ready before the run's subject started",
                            r.observer_not_ready});
      return r;
    }
  }
  const auto started = clock::now();
  const deadline until =
      started + std::chrono::milliseconds(static_cast<long long>(
                    settings.timeout_seconds * 1000 * s.timeout_scale));
  const std::string& folder = own_folder.for_next_run();
  const std::string log = folder + "/log", events = folder + "/events";
  // In the pid namespace the kit makes for the run the kit has no id, and
  // its own thread id may be one of the subject's there (the kit started
  // as a container's first process has small ids), which the readiness
  // signal would kill: such a subject has no master, and its lines say it
  // is ready.
  if (!s.own_pid_namespace) {
    r.master_tid = own_tid();
    r.readiness_signal = readiness_signal();
  }
  r.image = plan_image(s, settings, folder, r.token);
  // A kernel that refuses the run's pid namespace skips it, as one that
  // refuses an attach does.
  if (s.own_pid_namespace && !pid_namespace_refusal().empty()) {
    r.cannot_attach = pid_namespace_refusal();
    r.started = std::chrono::duration<double>(started.time_since_epoch()).count();
    return r;
  }
  // Under TOOL as a prefix; or bare, TOOL attaching to it once it is ready.
  if (!settings.attach && !settings.observe)
    for (const std::string& arg : settings.tool)
      r.command.push_back(expand_placeholders(arg, log, events));
  r.command.push_back(subject_for(settings, s.form != shape::none));
  for (const std::string& arg : subject_arguments(
           s, settings, r.image, r.master_tid, r.readiness_signal))
    r.command.push_back(arg);

  // Drive it, then check what it showed.
  r.handed = prepare_image(r.image, settings.probe);
  {
    // The kit's copy of a handed descriptor, closed once the tool has it.
    struct closer {
      int fd;
      ~closer() {
        if (fd >= 0) close(fd);
      }
    } handed{r.handed.fd};
    std::unique_ptr<run_hooks> attaching =
        settings.attach ? attach_hooks(s, settings, folder, until) : nullptr;
    drive(s, r, until, folder + "/" + error_file, attaching.get());
  }
  r.started = std::chrono::duration<double>(started.time_since_epoch()).count();
  r.seconds = std::chrono::duration<double>(clock::now() - started).count();
  if (r.timed_out) {
    std::string threads;
    for (const thread_state& t : r.threads) {
      std::string wchan = t.wchan.empty() ? "-" : t.wchan;
      threads += (threads.empty() ? "" : "; ") + id_shown(t.tid, t.own_tid) + " " +
                 t.state + " in " + wchan + " pending " + t.pending;
    }
    r.failures.insert(
        r.failures.begin(),
        failure{"timeout",
                "the run to end within " +
                    std::to_string(static_cast<int>(settings.timeout_seconds *
                                                    s.timeout_scale)) +
                    " s",
                "timed out waiting for " + r.waiting_for + "; last line: " +
                    (r.lines.empty() ? std::string("none") : r.lines.back()) +
                    (threads.empty() ? "" : "; threads: " + threads)});
  } else if (r.failures.empty() && r.cannot_attach.empty()) {
    run_facts facts;
    std::vector<failure> truth = check_ground_truth(s, r, settings, facts);
    r.failures.insert(r.failures.end(), truth.begin(), truth.end());
    facts.attached = settings.attach;
    r.facts = facts;
    // An observer's events are read once it has stopped.
    if (settings.reader != nullptr && settings.reader->read != nullptr &&
        !settings.observe) {
      const std::string& report =
          std::string(settings.reader->placeholder) == "{log}" ? log : events;
      judge_events(r,
                   settings.attach && settings.reader->read_after_attach != nullptr
                       ? settings.reader->read_after_attach(report, r.subject_pid,
                                                            r.attached_threads)
                       : settings.reader->read(report),
                   *settings.reader);
    }
  }
  if (watching) watching->finish(r);
  // A death the tool's own status hides comes first: the rest follows from
  // it.
  if (!r.timed_out)
    if (auto end = check_subject_end(s, r, settings, r.events))
      r.failures.insert(r.failures.begin(), *end);

  // Keep a failing run's files; the job's next run empties the folder.
  if (!r.failures.empty() && !settings.keep_dir.empty()) {
    std::string name = s.id;
    std::replace(name.begin(), name.end(), '/', '-');
    fs::path kept =
        fs::path(settings.keep_dir) / (name + "-run-" + std::to_string(run));
    std::error_code error;
    fs::create_directories(kept, error);
    std::ofstream(kept / "lines.txt") << [&] {
      std::string text;
      for (const std::string& line : r.lines) text += line + "\n";
      return text;
    }();
    for (const auto& entry : fs::directory_iterator(folder, error))
      fs::copy(entry.path(), kept / entry.path().filename(),
               fs::copy_options::overwrite_existing, error);
    r.kept = kept.string();
    if (watching) watching->keep_in(r.kept);
  }
  name_run_files(r.failures, folder, r.kept);
  return r;
}

}  // namespace quarn::kit
