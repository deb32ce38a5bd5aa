// SPDX-License-Identifier: MIT
// The ground-truth checks: each image's lines, the master side, the probe's
// line, the failed exec's report and the ending.
#include "truth.h"

#include <algorithm>
#include <set>

#include "operation.h"
#include "pid_map.h"
#include "probe_line.h"
#include "proc.h"
#include "trace_lines.h"
#include "wait_status.h"

namespace quarn::kit {

namespace {

// True if TEXT begins with PREFIX.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// "P.T: message", the line the subject writes from host ids PID and TID,
// with those ids where its pid namespace gives it others.
std::string shown(const pid_map& ids, pid_t pid, pid_t tid,
                  const std::string& message) {
  return ids.shown(ids.written(pid, tid, message));
}

// LINES, as the subject wrote them, with host ids.
std::vector<trace_line> on_host(const pid_map& ids,
                                const std::vector<trace_line>& lines) {
  std::vector<trace_line> mapped;
  mapped.reserve(lines.size());
  for (const trace_line& line : lines) mapped.push_back(ids.to_host(line));
  return mapped;
}

// Lists NUMBERS with commas, "none" for none.
template <typename T>
std::string listed(const std::vector<T>& numbers) {
  if (numbers.empty()) return "none";
  std::string text;
  for (const T& n : numbers) {
    if (!text.empty()) text += ',';
    text += std::to_string(n);
  }
  return text;
}

// The checks of one image's lines (WRITTEN, with the ids of the subject's
// pid namespace), by host ids; fills GEN with what they show.
void check_image(const scenario& s, const run_record& r,
                 const run_settings& settings, size_t g,
                 const std::vector<trace_line>& written, generation_facts& gen,
                 std::vector<failure>& failures) {
  const pid_t pid = r.subject_pid;
  const pid_map& ids = r.ids;
  const std::vector<trace_line> lines = on_host(ids, written);
  const bool last = g + 1 == static_cast<size_t>(s.generations);
  // The last image is PROGRAM, or the image that runs it.
  const std::string exe = !last                  ? settings.subject
                          : r.image.through.empty() ? r.image.exe
                                                    : r.image.through.front();
  const std::string image =
      "image " + std::to_string(g + 1) + " of " + std::to_string(s.generations);
  auto fail = [&](const std::string& what, const std::string& expected,
                  const std::string& seen) {
    failures.push_back({image + ": " + what, expected, seen});
  };
  // The start-up, line by line.
  std::vector<std::string> start{
      "nr_threads = " + std::to_string(s.workers),
      "master pid = " + std::to_string(r.master_tid),
      "master sig = " + std::to_string(r.readiness_signal),
      s.form == shape::none ? "timeout = " + std::to_string(s.alarm_seconds)
                            : std::string("shape = ") + shape_name(s.form),
      "exec exe = " + exe,
      "creating " + std::to_string(s.workers) + " threads"};
  size_t at = 0;
  for (; at < start.size(); ++at) {
    if (at >= lines.size())
      return fail("start-up", shown(ids, pid, pid, start[at]),
                  "the lines end before it");
    const trace_line& line = lines[at];
    if (line.message != start[at] || line.pid != pid || line.tid != pid)
      return fail("start-up line " + std::to_string(at + 1),
                  shown(ids, pid, pid, start[at]), ids.shown(written[at]));
  }
  std::set<pid_t> distinct;
  while (at < lines.size() && lines[at].message == "created") {
    const trace_line& line = lines[at];
    // A tid of 0 is none, or none the subject had in its pid namespace.
    if (line.pid != pid || line.tid == pid || line.tid == 0 ||
        !distinct.insert(line.tid).second)
      fail("\"created\" line", "from a new worker thread of " + ids.shown(pid),
           ids.shown(written[at]));
    gen.workers.push_back(line.tid);
    ++at;
    // The busy shape's first four workers each say what they go to do.
    const size_t index = gen.workers.size() - 1;
    if (s.form != shape::busy || index >= busy_lines().size()) continue;
    const std::string& busy = busy_lines()[index];
    if (at >= lines.size() || lines[at].message != busy ||
        lines[at].tid != line.tid)
      return fail("busy worker's line", shown(ids, pid, line.tid, busy),
                  at < lines.size() ? ids.shown(written[at])
                                    : "the lines end before it");
    ++at;
  }
  if (gen.workers.size() != static_cast<size_t>(s.workers))
    fail("\"created\" lines", std::to_string(s.workers),
         std::to_string(gen.workers.size()));
  for (const std::string& message :
       {"send sig " + std::to_string(r.readiness_signal) + " to pid " +
            std::to_string(r.master_tid),
        std::string(s.form == shape::zombie ? main_exit_message
                                            : wait_message)}) {
    if (at >= lines.size())
      return fail("start-up", shown(ids, pid, pid, message),
                  "the lines end before it");
    if (lines[at].message != message || lines[at].pid != pid ||
        lines[at].tid != pid)
      return fail("start-up", shown(ids, pid, pid, message),
                  ids.shown(written[at]));
    ++at;
  }
  // The master side: the readiness signal, from the subject.
  if (g < r.generations.size()) {
    const generation_record& driven = r.generations[g];
    if (!driven.ready)
      fail("readiness", "the readiness signal", "none");
    else if (!driven.ready_by_line && driven.ready_from != pid)
      fail("readiness", "from pid " + std::to_string(pid),
           "from pid " + std::to_string(driven.ready_from));
  }
  // After the kit's signal: the relay's line, waits, and one exec line.
  const roles who = roles_of(s.send, pid, gen.workers);
  const pid_t last_worker = who.relayed_to;
  const pid_t relay_by = who.relays;
  const bool relays = relay_by != 0;
  // Without its worker, a SIGINT meant for it was sent to the main thread.
  const pid_t exec_by = who.execs != 0 || relays ? who.execs : pid;
  // The shape's own line after the signal: the exit, or the gate opened.
  const std::string own_line =
      s.form == shape::exit   ? "exit_group " + std::to_string(exit_shape_status)
      : s.form == shape::race ? "open gate for 2 workers"
                              : "";
  const pid_t own_by = s.form == shape::exit ? exec_by : pid;
  // The race's two exec'ing workers, the last two; either may win.
  std::vector<pid_t> racers;
  if (s.form == shape::race && gen.workers.size() >= 2)
    racers.assign(gen.workers.end() - 2, gen.workers.end());
  std::set<pid_t> exec_threads;
  int randoms = 0, execs = 0, owns = 0;
  for (; at < lines.size(); ++at) {
    const trace_line& line = lines[at];
    std::string text = ids.shown(written[at]);
    // The relay names the last worker by its id in the subject's namespace.
    const std::string relay =
        "random " + std::to_string(ids.line_id(last_worker));
    if (line.pid != pid) {
      fail("line after the signal", "from pid " + ids.shown(pid), text);
    } else if (starts_with(line.message, "random ")) {
      ++randoms;
      if (!relays || line.message != relay || line.tid != relay_by)
        fail("relay line", relays ? shown(ids, pid, relay_by, relay) : "none",
             text);
    } else if (!own_line.empty() && line.message == own_line) {
      ++owns;
      if (line.tid != own_by)
        fail("its line", shown(ids, pid, own_by, own_line), text);
    } else if (starts_with(line.message, "exec ")) {
      ++execs;
      gen.exec_tid = line.tid;
      gen.exec_path = line.message.substr(5);
      const bool racer = std::find(racers.begin(), racers.end(), line.tid) !=
                         racers.end();
      if (!racers.empty()) {
        if (line.message != "exec " + exe || !racer ||
            !exec_threads.insert(line.tid).second)
          fail("exec line",
               "\"exec " + exe + "\" once from each of threads " +
                   listed(racers),
               text);
      } else if (line.message != "exec " + exe || line.tid != exec_by) {
        fail("exec line", shown(ids, pid, exec_by, "exec " + exe), text);
      }
    } else if (!(line.message == "calling sigsuspend" && line.tid == pid)) {
      fail("line after the signal", "a relay, a wait or the exec line", text);
    }
  }
  if (relays && randoms != 1)
    fail("relay lines", "one \"random\" line", std::to_string(randoms));
  if (!own_line.empty() && owns != 1)
    fail("\"" + own_line + "\" lines", "one, from " + ids.shown(own_by),
         std::to_string(owns));
  if (s.form == shape::exit) {
    if (execs != 0)
      fail("exec lines", "none: the process ends by exit_group",
           std::to_string(execs));
    gen.exits = true;
    gen.exec_tid = own_by;
    gen.exec_path.clear();
    return;
  }
  if (!racers.empty()) {
    // The loser may be ended before it writes its line: one or two.
    if (execs < 1 || execs > 2)
      fail("exec lines", "one or two, from threads " + listed(racers),
           std::to_string(execs));
    gen.racers = racers;
    gen.exec_tid = 0;  // the winner is the events' to name
    gen.exec_path = exe;
    return;
  }
  if (execs != 1)
    fail("exec lines", "one, " + shown(ids, pid, exec_by, "exec " + exe),
         std::to_string(execs));
  if (gen.exec_tid == 0) {
    gen.exec_tid = exec_by;
    gen.exec_path = exe;
  }
  gen.exec_fails = last && s.exec_fails;
  gen.siblings_end_first = s.form == shape::busy;
}

// The lines of the image that makes the reuse child, cut off WRITTEN: what
// the subject's pid writes after its exec line, but for the main thread's
// wait, which the exec'ing worker's line may come before.
std::vector<trace_line> split_reuse_lines(std::vector<trace_line>& written) {
  if (written.empty()) return {};
  const pid_t pid = written.front().pid;
  size_t at = 0;
  while (at < written.size() &&
         !(written[at].pid == pid && starts_with(written[at].message, "exec ") &&
           !starts_with(written[at].message, "exec exe = ")))
    ++at;
  std::vector<trace_line> kept, rest;
  for (size_t i = 0; i < written.size(); ++i)
    (i <= at || written[i].message == wait_message ? kept : rest)
        .push_back(written[i]);
  written = std::move(kept);
  return rest;
}

// The reuse image's lines (LINES, as written in the subject's namespace)
// after the exec of GEN: the last id given being the worker that exec'd,
// the child that got that id, its exec of the probe, and its end reaped;
// the child's facts into FACTS.
void check_reuse_lines(const run_record& r, const generation_facts& gen,
                       const std::vector<trace_line>& lines, run_facts& facts,
                       std::vector<failure>& failures) {
  const pid_map& ids = r.ids;
  const pid_t pid = ids.line_id(r.subject_pid);
  const pid_t worker = ids.line_id(gen.exec_tid);
  auto fail = [&](const std::string& what, const std::string& expected,
                  const std::string& seen) {
    failures.push_back({"reuse image: " + what, expected, seen});
  };
  struct wanted {
    pid_t by;  // the writer, as its process and thread
    std::string message;
    const char* why;
  };
  const wanted expected[] = {
      {pid, "ns_last_pid = " + std::to_string(worker),
       "the last id given is the worker that exec'd"},
      {pid, "forked " + std::to_string(worker),
       "the child got the dead worker's id"},
      {worker, "exec " + r.image.exe, "the child execs the probe"},
      {pid, "reaped " + std::to_string(worker) + " status " +
                std::to_string(probe_status),
       "the image reaped the child, last"}};
  std::string seen;  // the image's lines, for a message
  for (const trace_line& line : lines)
    seen += (seen.empty() ? "" : "; ") + std::to_string(line.pid) + "." +
            std::to_string(line.tid) + ": " + line.message;
  if (seen.empty()) seen = "none";
  for (const wanted& w : expected) {
    int found = 0;
    for (const trace_line& line : lines)
      found += line.pid == w.by && line.tid == w.by && line.message == w.message;
    if (found != 1)
      fail(w.why,
           "one line " + std::to_string(w.by) + "." + std::to_string(w.by) +
               ": " + w.message,
           std::to_string(found) + " in: " + seen);
  }
  if (lines.size() != std::size(expected))
    fail("lines", std::to_string(std::size(expected)),
         std::to_string(lines.size()));
  else if (lines.back().message != expected[3].message)
    fail("last line", expected[3].message, lines.back().message);
  // A tool that reports the subject's namespace ids sees the child by the
  // dead worker's id; one that reports host ids by an id the kit finds in
  // its report.
  facts.child = child_facts{.id = worker, .path = r.image.exe,
                            .end = {false, probe_status}};
}

// Lists TEXTS with commas, "none" for none.
std::string listed_texts(const std::vector<std::string>& texts) {
  if (texts.empty()) return "none";
  std::string text;
  for (const std::string& t : texts) text += (text.empty() ? "" : ",") + t;
  return text;
}

// What the probe says of the image it is and how it was started, against
// the plan of its exec: the file it runs, its command name, the path the
// exec was given and its arguments. A tool that runs the new image itself
// (an emulator, a loader) or re-issues the exec shows here.
template <typename Fail>
void check_image_started(const image_plan& plan, const probe_state& probe,
                         Fail fail) {
  if (canonical(probe.exe) != canonical(plan.image))
    fail("exe",
         canonical(plan.image) +
             (plan.descriptor >= 0  ? " (the memfd the exec named)"
              : plan.script.empty() ? " (the file the exec named)"
                                    : " (the script's interpreter)"),
         probe.exe);
  if (probe.comm != plan.comm)
    fail("comm", plan.comm + " (the last part of the path the exec named)",
         probe.comm);
  if (probe.execfn != plan.exe)
    fail("execfn", plan.exe + " (the path the exec was given, AT_EXECFN)",
         probe.execfn);
  if (probe.argv != plan.argv)
    fail("argv",
         listed_texts(plan.argv) +
             (plan.renamed ? " (argv[0] the PROGRAM given with -e, not the "
                             "path)"
              : !plan.script.empty()
                  ? " (the interpreter, the script, then its arguments)"
                  : " (as the exec gave them)"),
         listed_texts(probe.argv));
}

// The probe's open descriptors: 0 to 2 and those the plan hands on, each
// to its target; any other is leaked, named with its target.
template <typename Fail>
void check_descriptors(const image_plan& plan,
                       const std::vector<std::pair<int, std::string>>& seen,
                       Fail fail) {
  std::vector<int> numbers, wanted{0, 1, 2};
  std::string handed, extra, wrong;
  for (const auto& [fd, target] : plan.extra_fds) {
    wanted.push_back(fd);
    handed += " and " + std::to_string(fd) + " (-> " + target + ", handed on)";
  }
  const std::string expected =
      (handed.empty() ? "0, 1 and 2" : "0, 1, 2" + handed) + " only";
  for (const auto& [fd, target] : seen) {
    numbers.push_back(fd);
    bool known = false;
    for (const auto& [number, should] : plan.extra_fds)
      if (number == fd) {
        known = true;
        if (target != should)
          wrong += (wrong.empty() ? "" : ", ") + std::to_string(fd) + " -> " +
                   target;
      }
    if (fd > 2 && !known)
      extra +=
          (extra.empty() ? "" : ", ") + std::to_string(fd) + " -> " + target;
  }
  if (numbers != wanted || !wrong.empty())
    fail("descriptors", expected,
         listed(numbers) + (extra.empty() ? "" : "; leaked: " + extra) +
             (wrong.empty() ? "" : "; another file: " + wrong));
}

// Why the probe did not run, where the subject said its exec failed: its
// report, and for a descriptor the kit handed on, that it did not arrive.
std::string failed_exec(const run_record& r) {
  const size_t at = r.error_text.find("execve: ");
  if (at == std::string::npos) return "";
  const std::string report =
      r.error_text.substr(at, r.error_text.find('\n', at) - at);
  std::string said = "; the exec of " + r.image.exe + " failed (\"" + report +
                     "\" on standard error)";
  if (r.image.descriptor >= 0)
    said += ": descriptor " + std::to_string(r.image.descriptor) +
            ", which the kit started the tool with, did not reach the "
            "subject as the memfd (a tool that closes the descriptors it was "
            "given)";
  return said;
}

// The reuse child's probe, whose ids, read in the subject's namespace,
// are the child's (CHILD, the dead worker's id) and its parent the image's.
template <typename Fail>
void check_child_probe(const run_record& r, const probe_state& probe,
                       pid_t child, Fail fail) {
  const pid_t image = r.ids.line_id(r.subject_pid);
  const std::string named =
      std::to_string(child) + " (the child's, the dead worker's id)";
  if (probe.pid != child) fail("pid", named, std::to_string(probe.pid));
  if (probe.tid != child) fail("tid", named, std::to_string(probe.tid));
  if (probe.tasks != std::vector<pid_t>{child})
    fail("tasks", std::to_string(child) + " alone", listed(probe.tasks));
  if (probe.ppid != image)
    fail("ppid", std::to_string(image) + " (the image that made the child)",
         std::to_string(probe.ppid));
}

// The checks of the probe's line.
void check_probe(const scenario& s, const run_record& r,
                 const run_facts& facts, std::vector<failure>& failures) {
  auto fail = [&](const std::string& what, const std::string& expected,
                  const std::string& seen) {
    failures.push_back({"probe: " + what, expected, seen});
  };
  const std::string* found = nullptr;
  int count = 0;
  for (const std::string& line : r.lines)
    if (line.find(probe_mark) != std::string::npos) {
      found = &line;
      ++count;
    }
  if (found == nullptr)
    return fail("its line", "the line of quarn-probe (the new image ran)",
                "none" + failed_exec(r));
  // One image runs the probe, once: two lines are two new images.
  if (count > 1) fail("its lines", "one", std::to_string(count));
  std::string error;
  auto probe = parse_probe_line(*found, error);
  if (!probe)
    return fail("its line", "the probe's fields", error + ": " + *found);
  // The probe reads its ids in its own pid namespace: they are judged as
  // host ids, and shown as it wrote them.
  const pid_t pid = r.subject_pid;
  const pid_map& ids = r.ids;
  const std::string subject = ids.shown(pid);
  std::vector<pid_t> tasks;
  for (pid_t task : probe->tasks) tasks.push_back(ids.host(task));
  if (probe->token != r.token)
    fail("token", r.token + " (this run's)", probe->token);
  check_image_started(r.image, *probe, fail);
  if (facts.child) {
    check_child_probe(r, *probe, facts.child->id, fail);
  } else {
    if (ids.host(probe->pid) != pid)
      fail("pid", subject + " (the subject's)", ids.shown_written(probe->pid));
    if (ids.host(probe->tid) != pid)
      fail("tid", subject + " (equal to the pid)",
           ids.shown_written(probe->tid));
    if (tasks != std::vector<pid_t>{pid}) {
      std::string seen;  // as the probe read them, with their host ids
      for (pid_t task : probe->tasks)
        seen += (seen.empty() ? "" : ",") + ids.shown_written(task);
      fail("tasks", subject + " alone", seen.empty() ? "none" : seen);
    }
    // A parent outside the subject's pid namespace is 0 in it.
    const pid_t parent = ids.line_id(r.subject_ppid);
    if (r.subject_ppid != 0 && probe->ppid != parent)
      fail("ppid",
           std::to_string(parent) + " (the subject's parent at start" +
               (ids.separate() ? ", host " + std::to_string(r.subject_ppid) +
                                     (parent == 0 ? ", outside its pid namespace"
                                                  : "")
                               : "") +
               ")",
           std::to_string(probe->ppid));
  }
  std::vector<int> blocked = expected_blocked(s);
  if (probe->blocked != blocked)
    fail("blocked signals",
         listed(blocked) + (s.inherited.blocked.empty()
                                ? " (the exec'ing thread's mask)"
                                : " (the exec'ing thread's mask, and what the "
                                  "subject was started with)"),
         listed(probe->blocked));
  if (probe->pending != s.inherited.pending)
    fail("pending signals",
         s.inherited.pending.empty()
             ? std::string("none")
             : listed(s.inherited.pending) +
                   " (sent to the exec'ing thread, blocked)",
         listed(probe->pending));
  // An ignored action survives an exec; a tool that resets it changes what
  // the traced program does with that signal.
  if (probe->ignored != s.inherited.ignored)
    fail("ignored signals",
         s.inherited.ignored.empty()
             ? std::string("none")
             : listed(s.inherited.ignored) + " (what the subject was started with)",
         listed(probe->ignored));
  if (s.alarm_seconds > 0) {
    if (!(probe->alarm > 0 && probe->alarm <= s.alarm_seconds))
      fail("alarm",
           "carried over: between 0 and " + std::to_string(s.alarm_seconds) +
               " s left",
           std::to_string(probe->alarm) + " s");
  } else if (probe->alarm != 0) {
    fail("alarm", "none", std::to_string(probe->alarm) + " s left");
  }
  check_descriptors(r.image, probe->descriptors, fail);
}

}  // namespace

std::optional<failure> check_subject_end(const scenario& s,
                                         const run_record& r,
                                         const run_settings& settings,
                                         const std::vector<event>& events) {
  if (r.subject_pid == 0) return std::nullopt;
  std::optional<ending> seen;
  std::string how;
  if (r.subject_status) {
    seen = ending_of(*r.subject_status);
    how = "as the kit reaped it, its tool having left it";
  } else {
    for (const event& e : events)
      if (e.kind == event_kind::process_exit && e.pid == r.subject_pid &&
          e.signal) {
        seen = ending{true, *e.signal};
        how = "as the tool's events report it at " + e.where;
      }
  }
  const ending expected = expected_ending(s);
  if (!seen || !seen->by_signal || *seen == expected) return std::nullopt;
  // A tool that passes the status on says it in the status check.
  const std::optional<ending> tool =
      r.wait_status ? std::optional<ending>(ending_of(*r.wait_status))
                    : std::nullopt;
  if (!settings.tool_status_own && tool == seen) return std::nullopt;
  return failure{
      "the subject's end", describe(expected) + " (the subject's own)",
      describe(*seen) + ", " + how + "; the tool's status" +
          (tool ? " (" + describe(*tool) + ")" : std::string()) +
          (settings.tool_status_own ? " is its own (--tool-status own)"
                                    : " is not the subject's")};
}

run_facts as_tool_sees(const run_facts& facts, const pid_map& ids, bool inside) {
  run_facts seen = facts;
  if (!inside) {
    if (seen.child) seen.child->id = 0;
    return seen;
  }
  auto own = [&ids](std::vector<pid_t>& list) {
    for (pid_t& id : list) id = ids.line_id(id);
  };
  seen.pid = ids.line_id(facts.pid);
  for (generation_facts& g : seen.generations) {
    own(g.workers);
    own(g.racers);
    g.exec_tid = ids.line_id(g.exec_tid);
  }
  return seen;
}

std::vector<failure> check_ground_truth(const scenario& s, const run_record& r,
                                        const run_settings& settings,
                                        run_facts& facts) {
  std::vector<failure> failures;
  facts = {};
  facts.pid = r.subject_pid;
  facts.start_path = subject_for(settings, s.form != shape::none);
  facts.end = expected_ending(s);
  const std::vector<std::vector<trace_line>>& images = r.images;
  if (images.empty()) {
    std::string first_error = r.error_text.substr(0, r.error_text.find('\n'));
    failures.push_back(
        {"the subject's start", "its configuration lines",
         std::string("no trace line at all; the tool ended with ") +
             (r.wait_status ? describe(ending_of(*r.wait_status))
                            : std::string("no status")) +
             (first_error.empty() ? ""
                                  : "; its standard error: " + first_error)});
    return failures;
  }
  for (size_t g = 0; g < static_cast<size_t>(s.generations); ++g) {
    generation_facts gen;
    if (g < images.size()) {
      // The image that makes the reuse child writes after the last exec.
      std::vector<trace_line> written = images[g];
      const bool reuses = s.image == image_path::reuse &&
                          g + 1 == static_cast<size_t>(s.generations);
      const std::vector<trace_line> reuse_lines =
          reuses ? split_reuse_lines(written) : std::vector<trace_line>();
      check_image(s, r, settings, g, written, gen, failures);
      if (reuses && gen.exec_tid != 0)
        check_reuse_lines(r, gen, reuse_lines, facts, failures);
    } else if (g == images.size()) {  // the first missing one says it all
      std::string missing = g + 1 == static_cast<size_t>(s.generations)
                                ? "image " + std::to_string(g + 1)
                                : "images " + std::to_string(g + 1) + " to " +
                                      std::to_string(s.generations);
      failures.push_back({missing + " of " + std::to_string(s.generations),
                          "their start-up lines",
                          "none: the image before did not exec into it"});
    }
    facts.generations.push_back(gen);
  }
  if (images.size() > static_cast<size_t>(s.generations))
    failures.push_back({"images",
                        std::to_string(s.generations) + " of quarn-exec",
                        std::to_string(images.size())});
  if (s.exec_fails) {
    if (r.error_text.find("execve: No such file or directory") ==
        std::string::npos)
      failures.push_back(
          {"the failed exec's report",
           "\"execve: No such file or directory\" on standard error",
           r.error_text.empty() ? std::string("nothing")
                                : r.error_text.substr(0, 300)});
  } else if (s.form == shape::exit) {
    for (const std::string& line : r.lines)
      if (line.find(probe_mark) != std::string::npos) {
        failures.push_back({"probe", "none: the process ends by exit_group",
                            line.substr(0, 300)});
        break;
      }
  } else {
    check_probe(s, r, facts, failures);
  }
  if (!settings.tool_status_own) {
    if (!r.wait_status)
      failures.push_back({"status", describe(facts.end), "none"});
    else if (!(ending_of(*r.wait_status) == facts.end))
      failures.push_back({"status",
                          describe(facts.end) + " (the subject's own)",
                          describe(ending_of(*r.wait_status))});
  }
  return failures;
}

}  // namespace quarn::kit
