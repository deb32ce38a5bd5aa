// SPDX-License-Identifier: MIT
// The checks of one run's events against the kit's own observations.
#include "events_check.h"

#include <errno.h>

#include <algorithm>
#include <map>
#include <set>

#include "proc.h"

namespace quarn::kit {

namespace {

// True if the exec paths A and B name the same file. A path under /proc
// names what the subject saw there (/proc/self/fd/N is its own descriptor),
// not what the kit would, so it must be the same text; others are compared
// after resolving links.
bool same_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  for (const std::string& path : {a, b})
    if (path.rfind("/proc/", 0) == 0) return false;
  return canonical(a) == canonical(b);
}

// IDS with commas.
std::string listed_ids(const std::vector<pid_t>& ids) {
  std::string text;
  for (pid_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

// The number of execs the subject's pid makes: the start (unless attached
// after it) and every image's that succeeds.
size_t subject_execs(const run_facts& facts);

// The position in EVENTS just after the subject's last exec (its Nth on
// its pid, N its execs), or EVENTS' size where fewer show.
size_t after_last_exec(const std::vector<event>& events, const run_facts& facts) {
  const size_t wanted = subject_execs(facts);
  size_t seen = 0;
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].kind == event_kind::exec && events[i].pid == facts.pid &&
        ++seen == wanted)
      return i + 1;
  return events.size();
}

// True if generation GEN ends in an exec that succeeds.
bool execs_into_next(const generation_facts& gen) {
  return !gen.exec_fails && !gen.exits;
}

size_t subject_execs(const run_facts& facts) {
  size_t count = facts.attached ? 0 : 1;
  for (const generation_facts& g : facts.generations)
    count += execs_into_next(g);
  return count;
}

// The checks of one run's events, with what they share.
class checker {
 public:
  checker(const std::vector<event>& all, const run_facts& facts,
          const capabilities& can)
      : facts_(facts), can_(can), all_(all) {
    // A report that is not ordered is put in order by its times, first.
    if (!can.ordered) {
      for (const event& e : all_)
        if (!e.time) {
          fail("event times",
               "a time on every event (the report is not ordered, so its "
               "events are sorted by time)",
               "none on " + describe(e));
          break;
        }
      std::stable_sort(all_.begin(), all_.end(),
                       [](const event& a, const event& b) {
                         return a.time.value_or(0) < b.time.value_or(0);
                       });
    }
    tids_ = subject_tids(facts);
    // The reuse child's events: on its id, after the subject's last exec
    // (before it, in the subject's namespace, that id was a worker's).
    const pid_t child = facts.child ? child_in(all_, facts) : 0;
    const size_t child_from = child != 0 ? after_last_exec(all_, facts) : all_.size();
    for (size_t i = 0; i < all_.size(); ++i) {
      const event& e = all_[i];
      if (i >= child_from && e.pid == child)
        child_events_.push_back(e);
      else if (of_subject(e, tids_))
        mine_.push_back(e);
    }
    expected_ = expected_execs();
    execs_ = exec_positions();
  }

  report_checks run() {
    const bool first_workers_only =
        facts_.generations.size() <= 1 && facts_.attached;
    if (made("start", facts_.attached
                          ? "the tool attached after the subject's start"
                          : ""))
      check_start();
    if (made("execs", "")) check_execs();
    if (made("exec_path", can_.exec_path
                              ? ""
                              : "the report gives no exec's path as execve was given it"))
      check_exec_paths();
    if (made("former_tid",
             can_.former_tid ? "" : "the report gives no former thread id"))
      check_former_tids();
    if (made("exec_failed", "")) check_exec_failed();
    if (made("clone", !can_.clone ? "the report gives no clone events"
                      : first_workers_only
                          ? "the workers were made before the tool attached"
                          : ""))
      check_clones();
    if (made("thread_exit",
             can_.thread_exit ? "" : "the report gives no thread ends"))
      check_thread_exits();
    if (made("process_exit", "")) check_process_exit();
    // In host ids the child is told from other processes by the path it
    // execs: a report without paths cannot show which process it is.
    if (facts_.child &&
        made("child", facts_.child->id != 0 || can_.exec_path
                          ? ""
                          : "the report gives no exec's path, by which the reuse "
                            "image's child is told from other processes"))
      check_child();
    if (made("exit_status",
             can_.exit_status ? "" : "the report gives no exit status"))
      check_exit_status();
    if (made("order", can_.ordered ? ""
                                   : "the report is not ordered: its events "
                                     "were sorted by time"))
      check_times();
    return result_;
  }

 private:
  void fail(std::string what, std::string expected, std::string seen) {
    result_.failures.push_back(
        {std::move(what), std::move(expected), std::move(seen)});
  }

  // Whether the check NAME is made: yes unless WHY_NOT says why it cannot.
  bool made(const char* name, const std::string& why_not) {
    if (why_not.empty()) {
      result_.made.emplace_back(name);
      return true;
    }
    result_.not_made.push_back({name, why_not});
    return false;
  }

  // Positions in mine_ of the exec events.
  std::vector<size_t> exec_positions() const {
    std::vector<size_t> found;
    for (size_t i = 0; i < mine_.size(); ++i)
      if (mine_[i].kind == event_kind::exec) found.push_back(i);
    return found;
  }

  // An exec the events must hold: the thread that called execve (any one
  // of two that raced), the path, and the image it replaces.
  struct wanted {
    std::vector<pid_t> formers;
    std::string path;
    std::string name;
    size_t generation;  // std::string::npos for the start
  };

  // The start first (unless the tool attached after it), then one exec per
  // image that replaced one.
  std::vector<wanted> expected_execs() const {
    std::vector<wanted> expected;
    if (!facts_.attached)
      expected.push_back({{facts_.pid},
                          facts_.start_path,
                          "the exec that starts the subject",
                          std::string::npos});
    for (size_t g = 0; g < facts_.generations.size(); ++g) {
      const generation_facts& gen = facts_.generations[g];
      if (!execs_into_next(gen)) continue;
      expected.push_back(
          {gen.racers.empty() ? std::vector<pid_t>{gen.exec_tid} : gen.racers,
           gen.exec_path, "the exec of image " + std::to_string(g + 1), g});
    }
    return expected;
  }

  // The subject's first event is the exec that starts it.
  void check_start() {
    if (mine_.empty() || mine_.front().kind != event_kind::exec)
      fail("first event of the subject",
           "the exec that starts it, on pid " + std::to_string(facts_.pid),
           mine_.empty() ? std::string("no event of the subject at all")
                         : describe(mine_.front()));
  }

  // One exec per image, on the subject's pid; each image's exec noted, and
  // a race's winner, for the threads' ends.
  void check_execs() {
    const std::vector<wanted>& expected = expected_;
    const std::vector<size_t>& execs = execs_;
    exec_of_.assign(facts_.generations.size(), std::string::npos);
    for (size_t i = 0; i < std::min(expected.size(), execs.size()); ++i) {
      const event& e = mine_[execs[i]];
      const wanted& w = expected[i];
      if (w.generation != std::string::npos) {
        exec_of_[w.generation] = execs[i];
        generation_facts& gen = facts_.generations[w.generation];
        if (!gen.racers.empty() &&
            std::find(w.formers.begin(), w.formers.end(), e.former_tid) !=
                w.formers.end())
          gen.exec_tid = e.former_tid;
      }
      if (e.pid != facts_.pid || e.tid != facts_.pid)
        fail(w.name,
             "pid and tid " + std::to_string(facts_.pid) + " (the process id)",
             describe(e));
    }
    if (execs.size() < expected.size()) {
      std::string missing;
      for (size_t i = execs.size(); i < expected.size(); ++i)
        missing += (missing.empty() ? "" : "; ") + expected[i].name;
      fail("exec events", std::to_string(expected.size()) + " exec events",
           std::to_string(execs.size()) + ", missing " + missing);
    }
    for (size_t i = expected.size(); i < execs.size(); ++i)
      fail("exec events", std::to_string(expected.size()) + " exec events",
           "one more: " + describe(mine_[execs[i]]));
  }

  // Each exec names the path execve was given.
  void check_exec_paths() {
    const std::vector<wanted>& expected = expected_;
    const std::vector<size_t>& execs = execs_;
    for (size_t i = 0; i < std::min(expected.size(), execs.size()); ++i) {
      const event& e = mine_[execs[i]];
      if (!same_path(e.path, expected[i].path))
        fail(expected[i].name,
             "path " + expected[i].path + " (the path the exec was given)",
             describe(e));
    }
  }

  // Each exec names the thread that called execve.
  void check_former_tids() {
    const std::vector<wanted>& expected = expected_;
    const std::vector<size_t>& execs = execs_;
    for (size_t i = 0; i < std::min(expected.size(), execs.size()); ++i) {
      const event& e = mine_[execs[i]];
      const wanted& w = expected[i];
      const bool start = i == 0 && !facts_.attached;
      if (std::find(w.formers.begin(), w.formers.end(), e.former_tid) !=
          w.formers.end())
        continue;
      fail(w.name,
           "former_tid " +
               (w.formers.size() > 1
                    ? "one of " + listed_ids(w.formers) +
                          " (the threads that raced to exec)"
                    : std::to_string(w.formers.front()) +
                          (start ? std::string(" (the process id)")
                                 : " (the thread of the \"exec\" line)")),
           describe(e));
    }
  }

  // An exec_failed, where reported, names the thread whose exec failed.
  void check_exec_failed() {
    const event* failed = nullptr;
    for (const event& e : mine_)
      if (e.kind == event_kind::exec_failed) failed = &e;
    if (failed != nullptr) {
      const generation_facts* gen = failing_generation();
      if (gen == nullptr)
        fail("exec_failed", "none: every exec succeeded", describe(*failed));
      else if (failed->tid != gen->exec_tid || failed->pid != facts_.pid ||
               failed->error_number != ENOENT)
        fail("exec_failed",
             "pid " + std::to_string(facts_.pid) + " tid " +
                 std::to_string(gen->exec_tid) + " errno " +
                 std::to_string(ENOENT) + " (ENOENT)",
             describe(*failed) + " errno " +
                 std::to_string(failed->error_number));
    }
  }

  // The image whose exec fails, if any.
  const generation_facts* failing_generation() const {
    for (const generation_facts& g : facts_.generations)
      if (g.exec_fails) return &g;
    return nullptr;
  }

  // A clone, once, for every worker of every image, on the subject's pid.
  void check_clones() {
    std::map<pid_t, std::vector<const event*>> clones;
    for (const event& e : mine_)
      if (e.kind == event_kind::clone) clones[e.tid].push_back(&e);
    for (size_t index = facts_.attached ? 1 : 0;
         index < facts_.generations.size(); ++index)
      for (pid_t worker : facts_.generations[index].workers) {
        auto& seen = clones[worker];
        if (seen.empty())
          fail("clone of worker " + std::to_string(worker),
               "a clone event with tid " + std::to_string(worker), "none");
        else if (seen.size() > 1)
          fail("clone of worker " + std::to_string(worker), "one clone event",
               "another: " + describe(*seen[1]));
        for (const event* e : seen)
          if (e->pid != facts_.pid)
            fail("clone of worker " + std::to_string(worker),
                 "pid " + std::to_string(facts_.pid), describe(*e));
      }
  }

  // Every worker that did not exec ends once; the old main thread's end may
  // show before a worker's exec; nothing else ends as a thread.
  void check_thread_exits() {
    const std::vector<size_t>& execs = execs_;
    std::map<pid_t, std::vector<size_t>> ends;
    for (size_t i = 0; i < mine_.size(); ++i)
      if (mine_[i].kind == event_kind::thread_exit)
        ends[mine_[i].tid].push_back(i);
    name_race_winners(ends);
    std::set<pid_t> known{facts_.pid};
    for (size_t g = 0; g < facts_.generations.size(); ++g) {
      const generation_facts& gen = facts_.generations[g];
      for (pid_t worker : gen.workers) {
        known.insert(worker);
        const auto& seen = ends[worker];
        for (size_t i : seen)
          if (mine_[i].pid != facts_.pid)
            fail("thread_exit of worker " + std::to_string(worker),
                 "pid " + std::to_string(facts_.pid), describe(mine_[i]));
        std::string name = "thread_exit of worker " + std::to_string(worker);
        // Ended before its image's exec: the exec waits for every sibling.
        if (gen.siblings_end_first && g < exec_of_.size() &&
            exec_of_[g] != std::string::npos)
          for (size_t i : seen)
            if (i > exec_of_[g])
              fail(name,
                   "before the exec of image " + std::to_string(g + 1) + " (" +
                       describe(mine_[exec_of_[g]]) + ")",
                   describe(mine_[i]) + ", after it");
        if (worker == gen.exec_tid && execs_into_next(gen)) {
          if (!seen.empty())
            fail(name,
                 "none: it exec'd and goes on as the process " +
                     std::to_string(facts_.pid),
                 describe(mine_[seen[0]]));
        } else if (!execs_into_next(gen)) {
          if (seen.size() > 1)
            fail(name, "at most one (the process ends with it)",
                 "another: " + describe(mine_[seen[1]]));
        } else if (seen.empty()) {
          fail(name,
               "one (the exec of image " + std::to_string(g + 1) + " ends it)",
               "none");
        } else if (seen.size() > 1) {
          fail(name, "one", "another: " + describe(mine_[seen[1]]));
        }
      }
    }
    check_main_thread_ends(execs, ends[facts_.pid]);
    for (const auto& [tid, seen] : ends)
      if (!known.count(tid) && !seen.empty())
        fail("thread_exit of thread " + std::to_string(tid),
             "only threads the subject's lines show", describe(mine_[seen[0]]));
  }

  // A race's winner the exec did not name (a report without former thread
  // ids): the one racer whose end ENDS do not show, the other's being
  // there; with none or both shown it stays unnamed, and both are judged
  // as siblings that must end.
  void name_race_winners(const std::map<pid_t, std::vector<size_t>>& ends) {
    for (generation_facts& gen : facts_.generations) {
      if (gen.racers.empty() || gen.exec_tid != 0) continue;
      std::vector<pid_t> unended;
      for (pid_t racer : gen.racers)
        if (!ends.count(racer)) unended.push_back(racer);
      if (unended.size() == 1) gen.exec_tid = unended.front();
    }
  }

  // The main thread's end as part of a worker's exec: at most once per
  // image, before that image's exec; never at an exec by the main thread
  // itself, nor after the last exec (the process's end is process_exit).
  void check_main_thread_ends(const std::vector<size_t>& execs,
                              const std::vector<size_t>& ends) {
    // The generation each successful exec after the start replaces.
    std::vector<size_t> replaced{0};
    for (size_t g = 0; g < facts_.generations.size(); ++g)
      if (execs_into_next(facts_.generations[g])) replaced.push_back(g);
    std::string name =
        "thread_exit of the main thread " + std::to_string(facts_.pid);
    std::map<size_t, int> per_exec;  // ends before exec N, counted
    // A worker's exit_group, or its abort after a failed exec, ends the
    // main thread as one of its siblings, which the kernel may show before
    // the process's end: once at most.
    const bool ended_by_worker =
        !facts_.generations.empty() &&
        (facts_.generations.back().exits || facts_.generations.back().exec_fails) &&
        facts_.generations.back().exec_tid != facts_.pid;
    int after_last = 0;
    // A tool attached after the start never saw its exec: it came before
    // every end all the same.
    const size_t unseen = facts_.attached ? 1 : 0;
    const size_t all_execs = execs.size() + unseen;
    for (size_t i : ends) {
      size_t next = unseen + std::count_if(execs.begin(), execs.end(),
                                           [&](size_t x) { return x < i; });
      if (ended_by_worker && next == all_execs && next > 0) {
        if (++after_last == 2)
          fail(name, "at most one as the worker ends the process",
               "another: " + describe(mine_[i]));
        continue;
      }
      if (next == 0 || next >= all_execs || next >= replaced.size()) {
        fail(name,
             "none outside an exec by a worker (the process's end is its "
             "process_exit)",
             describe(mine_[i]));
        continue;
      }
      size_t g = replaced[next];
      if (facts_.generations[g].exec_tid == facts_.pid) {
        fail(name,
             "none: the main thread itself exec'd image " +
                 std::to_string(g + 1),
             describe(mine_[i]));
        continue;
      }
      if (++per_exec[next] == 2)
        fail(name,
             "at most one before the exec of image " + std::to_string(g + 1),
             "another: " + describe(mine_[i]));
    }
  }

  // Exactly one process_exit of the subject, its last event, after every
  // exec, on its pid, with the ending the kit saw.
  void check_process_exit() {
    std::vector<size_t> exits;
    for (size_t i = 0; i < mine_.size(); ++i)
      if (mine_[i].kind == event_kind::process_exit) exits.push_back(i);
    const std::vector<size_t>& execs = execs_;
    if (exits.empty()) {
      fail("process_exit",
           "one, pid " + std::to_string(facts_.pid) + ", " +
               describe(facts_.end),
           "none");
      return;
    }
    for (size_t i : exits)
      if (!execs.empty() && i < execs.back())
        fail(
            "process_exit",
            "none before the last exec (" + describe(mine_[execs.back()]) + ")",
            describe(mine_[i]));
    if (exits.size() > 1)
      fail("process_exit", "exactly one",
           std::to_string(exits.size()) +
               ", the second: " + describe(mine_[exits[1]]));
    const event& last = mine_[exits.back()];
    if (exits.back() != mine_.size() - 1)
      fail("process_exit", "the subject's last event",
           "followed by " + describe(mine_.back()));
    if (last.pid != facts_.pid)
      fail("process_exit", "pid " + std::to_string(facts_.pid), describe(last));
  }

  // The last process_exit gives the ending the kit saw.
  void check_exit_status() {
    const event* last = nullptr;
    for (const event& e : mine_)
      if (e.kind == event_kind::process_exit) last = &e;
    if (last == nullptr) return;  // process_exit says there is none
    ending reported = last->signal ? ending{true, *last->signal}
                                   : ending{false, *last->status};
    if (!(reported == facts_.end))
      fail("process_exit", describe(facts_.end), describe(*last));
  }

  // The reuse child's exec and end, each once, on its own id (the dead
  // worker's, in the subject's namespace), not on the old process.
  void check_child() {
    const child_facts& child = *facts_.child;
    const std::string name = "the child";
    const pid_t id = child_events_.empty() ? child.id : child_events_.front().pid;
    const std::string as =
        id != 0 ? std::to_string(id) + (child.id != 0 ? " (the dead worker's id)" : "")
                : "the child's";
    std::vector<const event*> execs, exits, others;
    for (const event& e : child_events_)
      (e.kind == event_kind::exec           ? execs
       : e.kind == event_kind::process_exit ? exits
                                            : others)
          .push_back(&e);
    // What the report gave the old process instead, for the message.
    std::string instead;
    for (size_t i = after_last_exec(mine_, facts_); i < mine_.size(); ++i)
      if (mine_[i].kind != event_kind::process_exit || mine_[i].pid != facts_.pid)
        instead += (instead.empty() ? "; on the old process instead: " : ", ") +
                   describe(mine_[i]);
    if (execs.size() != 1)
      fail(name + "'s exec",
           "one exec of " + child.path + " with pid, tid and former_tid " + as +
               ", after the exec of the last image",
           execs.empty() ? "none" + instead
                         : std::to_string(execs.size()) + ", the second: " +
                               describe(*execs[1]));
    for (const event* e : execs) {
      if (e->tid != e->pid || (can_.former_tid && e->former_tid != e->pid))
        fail(name + "'s exec", "tid and former_tid " + std::to_string(e->pid),
             describe(*e));
      if (can_.exec_path && !same_path(e->path, child.path))
        fail(name + "'s exec", "path " + child.path, describe(*e));
    }
    if (exits.size() != 1)
      fail(name + "'s process_exit",
           "one, pid " + as + ", " + describe(child.end),
           exits.empty() ? "none" + instead
                         : std::to_string(exits.size()) + ", the second: " +
                               describe(*exits[1]));
    for (const event* e : exits) {
      const ending reported =
          e->signal ? ending{true, *e->signal} : ending{false, e->status.value_or(-1)};
      if (can_.exit_status && !(reported == child.end))
        fail(name + "'s process_exit", describe(child.end), describe(*e));
      if (!execs.empty() && e < execs.front())
        fail(name + "'s process_exit", "after its exec", describe(*e));
    }
    for (const event* e : others)
      fail(name + "'s events", "its exec and its end only", describe(*e));
  }

  // Times, where given, never go back (over the whole file).
  void check_times() {
    const event* previous = nullptr;
    for (const event& e : all_) {
      if (!e.time) continue;
      if (previous != nullptr && *e.time < *previous->time) {
        fail("event times", "in order",
             describe(e) + " at " + std::to_string(*e.time) + " s, after " +
                 describe(*previous) + " at " +
                 std::to_string(*previous->time) + " s");
        return;
      }
      previous = &e;
    }
  }

  run_facts facts_;  // a copy: a race's winner is filled in from the events
  std::vector<size_t> exec_of_;  // each image's exec in mine_, or npos
  const capabilities can_;
  std::vector<event> all_;  // every event, in order
  std::set<pid_t> tids_;
  std::vector<event> mine_;
  std::vector<event> child_events_;  // the reuse child's, in order
  std::vector<wanted> expected_;     // the execs there must be, in order
  std::vector<size_t> execs_;        // the positions of mine_'s execs
  report_checks result_;
};

}  // namespace

std::set<pid_t> subject_tids(const run_facts& facts) {
  std::set<pid_t> tids{facts.pid};
  for (const generation_facts& g : facts.generations)
    tids.insert(g.workers.begin(), g.workers.end());
  return tids;
}

bool of_subject(const event& e, const std::set<pid_t>& tids) {
  return tids.count(e.pid) || (e.kind != event_kind::process_exit && tids.count(e.tid));
}

pid_t child_in(const std::vector<event>& events, const run_facts& facts) {
  if (!facts.child) return 0;
  if (facts.child->id != 0) return facts.child->id;
  const std::set<pid_t> tids = subject_tids(facts);
  for (size_t i = after_last_exec(events, facts); i < events.size(); ++i)
    if (events[i].kind == event_kind::exec && !tids.count(events[i].pid) &&
        same_path(events[i].path, facts.child->path))
      return events[i].pid;
  return 0;
}

std::vector<failure> check_events(const std::vector<event>& events,
                                  const run_facts& facts) {
  return check_report(events, facts, capabilities{}).failures;
}

report_checks check_report(const std::vector<event>& events,
                           const run_facts& facts, const capabilities& can) {
  return checker(events, facts, can).run();
}

}  // namespace quarn::kit
