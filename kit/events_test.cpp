// SPDX-License-Identifier: MIT
// The events format's reader, and each event check failing on an event list
// that makes the mistake it is there to catch.
#include "events.h"

#include "events_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace quarn::kit {
namespace {

// The subject's process id in most tests here. On Linux it is also the main thread's tid, so
// passing it as a tid or a former_tid means the main thread.
constexpr pid_t pid = 1000;

// A relay with 3 workers: 1001 to 1003, the last one execs the probe.
run_facts relay_facts() {
  // Describes one image change: the tool starts quarn-exec, whose last worker then execs
  // quarn-probe. Tests take a copy and alter single fields, so a change to these values reaches
  // nearly every test below.
  run_facts facts;
  facts.pid = pid;
  facts.start_path = "/usr/bin/quarn-exec";
  // Filled by position, so the order of the fields in generation_facts matters: workers, exec_tid,
  // exec_path, exec_fails. The fields after these keep their defaults: no exit by a worker, no
  // racers and no demand that siblings end first.
  facts.generations.push_back(
      {{1001, 1002, 1003}, 1003, "/usr/bin/quarn-probe", false});
  // The first member tells a signal from an exit: false with 42 is exit 42, while the failed
  // exec's test uses true with SIGABRT.
  facts.end = {false, 42};
  return facts;
}

// Builds an event with the fields common to all kinds; callers add the rest. A tid left at 0 is
// for kinds that concern the whole process, such as process_exit. The result of kind_named is
// unwrapped at once, so the kind must be one the format knows.
event make(const std::string& kind, pid_t p, pid_t t = 0) {
  event e;
  e.kind = kind_named(kind).value();
  e.pid = p;
  e.tid = t;
  // Stands in for the file and line a parsed event would carry, for example "events:clone".
  e.where = "events:" + kind;
  return e;
}

event exec_event(pid_t former, const std::string& path) {
  // After a successful exec on Linux the surviving thread has the process id as its tid, whichever
  // thread called it. That is why pid and tid are both the process id and the caller appears in
  // former_tid alone.
  event e = make("exec", pid, pid);
  e.former_tid = former;
  e.path = path;
  return e;
}

// One of the two arguments should be set: exit_event(42) is a normal exit,
// exit_event(std::nullopt, SIGABRT) a death by signal. The reader's tests below show that a line
// with both, or with neither, is refused.
event exit_event(std::optional<int> status,
                 std::optional<int> signal = std::nullopt) {
  event e = make("process_exit", pid);
  e.status = status;
  e.signal = signal;
  return e;
}

// What a correct tool reports of relay_facts().
std::vector<event> relay_events() {
  // Tests below change this list by index, so its order is fixed: 0 is the start, 1 to 3 the
  // clones, 4 and 5 the siblings' ends, 6 the worker's exec and 7 the process's end. Worker 1003
  // has no thread_exit because it lives on as the main thread after its exec.
  return {exec_event(pid, "/usr/bin/quarn-exec"),
          make("clone", pid, 1001),
          make("clone", pid, 1002),
          make("clone", pid, 1003),
          make("thread_exit", pid, 1001),
          make("thread_exit", pid, 1002),
          exec_event(1003, "/usr/bin/quarn-probe"),
          exit_event(42)};
}

// All the failures' texts, for messages and matching.
std::string joined(const std::vector<failure>& failures) {
  // An empty result means that no check failed, which is how the passing cases are tested. The
  // fixed "what: expected X, seen Y" form lets a test search for a text that spans the parts, such
  // as "process_exit: expected one".
  std::string text;
  for (const failure& f : failures)
    text += f.what + ": expected " + f.expected + ", seen " + f.seen + "\n";
  return text;
}

TEST(EventChecks, ACorrectReportPasses) {
  EXPECT_EQ(joined(check_events(relay_events(), relay_facts())), "");
  // The old main thread's end before a worker's exec may appear, once; other
  // processes' events are not the subject's and are left alone.
  std::vector<event> events = relay_events();
  // Position 6 is the exec by worker 1003, so the main thread's end lands directly before it, the
  // one place where it is accepted.
  events.insert(events.begin() + 6, make("thread_exit", pid, pid));
  // Process 77 is unknown to the facts. Its process_exit comes before everything else, so if it
  // were taken for the subject's, the check for an exit before the last exec would fail.
  events.insert(events.begin(), make("process_exit", 77));
  // Just the first and last events get a time. The events between them have none, and the list
  // still passes: in an ordered report a missing time is no failure.
  events.back().time = 2.5;
  events.front().time = 1.0;
  EXPECT_EQ(joined(check_events(events, relay_facts())), "");
}

TEST(EventChecks, EachMistakeFailsWithWhatDiffered) {
  // A row is one change to a correct report, with a piece of the message it must cause. To cover a
  // new mistake, add a row; the loop below needs no change.
  struct mistake {
    const char* name;
    std::function<void(std::vector<event>&)> make_it;
    const char* named;  // a text the failures must hold
  };
  // The indices are those of relay_events(): e[2] is the clone of 1002, e[4] and e[5] are the ends
  // of 1001 and 1002, and e[6] is the exec. Inserting a copy of an element of the same vector is
  // well defined, as the standard requires insert to cope with that.
  const mistake mistakes[] = {
      {"a worker's clone is missing", [](auto& e) { e.erase(e.begin() + 2); },
       "clone of worker 1002"},
      {"a clone is reported twice",
       [](auto& e) { e.insert(e.begin() + 2, e[2]); }, "one clone event"},
      {"the exec is reported on the old tid",
       [](auto& e) { e[6].pid = e[6].tid = 1003; },
       "pid and tid 1000 (the process id)"},
      {"the exec names the wrong thread",
       [](auto& e) { e[6].former_tid = pid; }, "former_tid 1003"},
      {"the exec names the wrong image",
       [](auto& e) { e[6].path = "/bin/true"; }, "path /usr/bin/quarn-probe"},
      {"the exec is missing", [](auto& e) { e.erase(e.begin() + 6); },
       "missing the exec of image 1"},
      {"the start is missing", [](auto& e) { e.erase(e.begin()); },
       "the exec that starts it"},
      {"an exec too many", [](auto& e) { e.insert(e.begin() + 7, e[6]); },
       "one more"},
      {"a sibling's end is dropped", [](auto& e) { e.erase(e.begin() + 5); },
       "thread_exit of worker 1002"},
      {"a sibling ends twice", [](auto& e) { e.insert(e.begin() + 5, e[4]); },
       "thread_exit of worker 1001"},
      {"the exec'ing thread is reported as ended",
       [](auto& e) { e.insert(e.begin() + 6, make("thread_exit", pid, 1003)); },
       "it exec'd"},
      {"the old main thread's end as the process's exit",
       [](auto& e) { e.insert(e.begin() + 6, exit_event(0)); },
       "none before the last exec"},
      {"the main thread ends twice at one exec",
       [](auto& e) {
         // The second insert goes to the same position and pushes the first one back, so both ends
         // stand before the exec at what is now position 8.
         e.insert(e.begin() + 6, make("thread_exit", pid, pid));
         e.insert(e.begin() + 6, make("thread_exit", pid, pid));
       },
       "at most one before the exec of image 1"},
      {"the main thread's end after the last exec",
       [](auto& e) { e.insert(e.end() - 1, make("thread_exit", pid, pid)); },
       "thread_exit of the main thread"},
      {"no process_exit", [](auto& e) { e.pop_back(); },
       "process_exit: expected one"},
      {"two process_exits", [](auto& e) { e.push_back(exit_event(42)); },
       "exactly one"},
      {"the wrong status", [](auto& e) { e.back().status = 0; }, "exit 42"},
      {"a signal instead of the status",
       [](auto& e) {
         // The status is cleared first so that the event stays well formed, with a signal and no
         // status. What differs is then how the process ended, not the shape of the event.
         e.back().status.reset();
         e.back().signal = SIGSEGV;
       },
       "signal 11"},
      {"process_exit on another thread's id",
       [](auto& e) { e.back().pid = 1003; }, "pid 1000"},
      {"an event after process_exit",
       [](auto& e) { e.push_back(make("thread_exit", pid, 1002)); },
       "the subject's last event"},
      {"a thread that never existed",
       [](auto& e) { e.insert(e.begin() + 4, make("thread_exit", pid, 1999)); },
       "thread 1999"},
      {"times go back",
       [](auto& e) {
         // The two timed events are neighbours, the clones of 1001 and 1002, and 5.0 followed by
         // 4.0 is the smallest list whose times go back.
         e[1].time = 5.0;
         e[2].time = 4.0;
       },
       "event times"},
  };
  for (const mistake& m : mistakes) {
    // A fresh copy for every row, so one mistake can't hide or cause another's failure.
    std::vector<event> events = relay_events();
    m.make_it(events);
    std::string failures = joined(check_events(events, relay_facts()));
    // The text has to appear somewhere among the failures. One mistake may break several checks at
    // once, so further failures are accepted here.
    EXPECT_NE(failures.find(m.named), std::string::npos) << m.name << ":\n"
                                                         << failures;
  }
}

TEST(EventChecks, TheExecsPathIsThePathItWasGiven) {
  // /proc/self/fd/N and a script: the path is what execve was given, not
  // the file the image runs. /proc/self/fd/N is the subject's own: in the
  // kit it names another file, here the shell, which must not match.
  char shell[PATH_MAX];
  // The shell's path with its links resolved. It serves twice: as the wrong answer for a
  // /proc/self/fd path, and at the end as another name for /bin/sh that must match.
  ASSERT_NE(realpath("/bin/sh", shell), nullptr);
  // Kept open through the loop so that the /proc/self/fd path really leads to the shell in this
  // process. A check that compared files by following the path would then find the two equal, and
  // the test would notice.
  const int kept = open(shell, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  const std::string own = "/proc/self/fd/" + std::to_string(kept);
  for (const auto& [given, wrong] :
       std::vector<std::pair<std::string, std::string>>{
           {own, shell},
           {own, "/memfd:quarn-probe (deleted)"},
           {"/tmp/x/probe-script", "/usr/bin/quarn-probe"}}) {
    run_facts facts = relay_facts();
    // The expected path and the reported one are set to the same text first, so that the failure
    // after the second change comes from the wrong path alone.
    facts.generations[0].exec_path = given;
    std::vector<event> events = relay_events();
    events[6].path = given;
    EXPECT_EQ(joined(check_events(events, facts)), "") << given;
    events[6].path = wrong;
    EXPECT_NE(joined(check_events(events, facts)).find("path " + given),
              std::string::npos)
        << given << " reported as " << wrong;
  }
  // Closed after the loop because the descriptor has to be valid while the paths are compared. The
  // EXPECT macros in the loop don't return early, so this line is reached even when a comparison
  // fails.
  close(kept);
  // Elsewhere a link to the same file is the same path.
  run_facts facts = relay_facts();
  // The facts hold the link and the event holds the resolved path. Where /bin/sh is a link the
  // texts differ, so the match needs the links to be followed.
  facts.generations[0].exec_path = "/bin/sh";
  std::vector<event> events = relay_events();
  events[6].path = shell;
  EXPECT_EQ(joined(check_events(events, facts)), "");
}

TEST(EventChecks, AnExecByTheMainThreadEndsEveryWorker) {
  run_facts facts = relay_facts();
  // The exec'ing thread is now none of the workers, so 1001, 1002 and 1003 must all end.
  facts.generations[0].exec_tid = pid;
  std::vector<event> events = relay_events();
  // Set before the insert below, which moves the exec from position 6 to 7.
  events[6].former_tid = pid;
  // Worker 1003 has no end in relay_events(), where it is the one that execs, so it is added here.
  events.insert(events.begin() + 6, make("thread_exit", pid, 1003));
  EXPECT_EQ(joined(check_events(events, facts)), "");
  // The main thread itself exec'd: its end is no part of it.
  events.insert(events.begin() + 6, make("thread_exit", pid, pid));
  EXPECT_NE(
      joined(check_events(events, facts)).find("the main thread itself exec'd"),
      std::string::npos);
}

TEST(EventChecks, AFailedExecHasNoNewImageAndEndsByTheAbort) {
  run_facts facts = relay_facts();
  // exec_tid stays 1003: it is now the thread whose exec fails and which then aborts the process.
  // With no new image, the start is the one exec event expected.
  facts.generations[0].exec_fails = true;
  facts.generations[0].exec_path = "/tmp/no-such-program";
  // An ending by signal, 6 on Linux, as the text searched for further down shows.
  facts.end = {true, SIGABRT};
  event failed = make("exec_failed", pid, 1003);
  failed.error_number = ENOENT;
  // The threads' ends are optional: the abort ends them all with the process.
  std::vector<event> events{exec_event(pid, "/usr/bin/quarn-exec"),
                            make("clone", pid, 1001),
                            make("clone", pid, 1002),
                            make("clone", pid, 1003),
                            failed,
                            make("thread_exit", pid, 1003),
                            exit_event(std::nullopt, SIGABRT)};
  EXPECT_EQ(joined(check_events(events, facts)), "");
  // Positions 4 and 5 are the exec_failed event and the end of 1003. Without both the list still
  // passes, so a tool need not report the failed exec either. The lists below are built from this
  // shorter one.
  events.erase(events.begin() + 4, events.begin() + 6);
  EXPECT_EQ(joined(check_events(events, facts)), "");

  // Takes its own copy of the list and holds the facts by reference, so later calls see the facts
  // as they are at that time.
  auto fails = [&](std::vector<event> list, const char* named) {
    std::string failures = joined(check_events(list, facts));
    EXPECT_NE(failures.find(named), std::string::npos) << named << ":\n"
                                                       << failures;
  };
  std::vector<event> with_exec = events;
  // Placed before the process_exit, which must stay the subject's last event; appended at the end,
  // it would break that rule as well.
  with_exec.insert(with_exec.end() - 1,
                   exec_event(1003, "/tmp/no-such-program"));
  fails(with_exec, "one more");
  std::vector<event> wrong_thread = events;
  event elsewhere = failed;
  // Thread 1001 is a real worker but not the one whose exec was to fail. An exec_failed event is
  // optional, but when present it must name the right thread.
  elsewhere.tid = 1001;
  wrong_thread.insert(wrong_thread.end() - 1, elsewhere);
  fails(wrong_thread, "exec_failed");
  std::vector<event> wrong_end = events;
  wrong_end.back().signal = SIGSEGV;
  fails(wrong_end, "signal 6 (SIGABRT)");
  // The worker's abort ends the main thread with its siblings: the kernel
  // may end it before the worker, once.
  std::vector<event> main_first = events;
  main_first.insert(main_first.end() - 1, make("thread_exit", pid, pid));
  EXPECT_EQ(joined(check_events(main_first, facts)), "");
  // A second end of the main thread. One was accepted just above, so this shows the limit of one.
  main_first.insert(main_first.end() - 1, make("thread_exit", pid, pid));
  fails(main_first, "at most one as the worker");
}

TEST(EventChecks, EitherRacerMayWinButTheLoserNeitherExecsNorFails) {
  run_facts facts = relay_facts();
  // exec_tid has to be 0 together with this. The winner is then taken from the events and must be
  // one of these two, so 1001 remains an ordinary sibling.
  facts.generations[0].racers = {1002, 1003};
  facts.generations[0].exec_tid = 0;
  facts.end = {false, 42};
  for (pid_t winner : {1002, 1003}) {
    // The loser ends like any sibling, killed by the winner's exec, so the list holds a
    // thread_exit for it and none for the winner.
    const pid_t loser = winner == 1002 ? 1003 : 1002;
    std::vector<event> events{exec_event(pid, "/usr/bin/quarn-exec"),
                              make("clone", pid, 1001),
                              make("clone", pid, 1002),
                              make("clone", pid, 1003),
                              make("thread_exit", pid, 1001),
                              make("thread_exit", pid, loser),
                              exec_event(winner, "/usr/bin/quarn-probe"),
                              exit_event(42)};
    EXPECT_EQ(joined(check_events(events, facts)), "") << winner;
    auto fails = [&](std::vector<event> list, const std::string& named) {
      std::string failures = joined(check_events(list, facts));
      EXPECT_NE(failures.find(named), std::string::npos)
          << winner << ", " << named << ":\n" << failures;
    };
    std::vector<event> lost_as_failed = events;
    event failed = make("exec_failed", pid, loser);
    failed.error_number = E2BIG;
    // Placed before the loser's end at position 5, so the thread is still alive when it reports
    // the failure. What makes it wrong is that a losing racer isn't expected to return from its
    // exec at all.
    lost_as_failed.insert(lost_as_failed.begin() + 5, failed);
    fails(lost_as_failed, "exec_failed: expected none");
    std::vector<event> both = events;
    // The loser's exec comes first, at position 6, and the winner's follows. Both threads are
    // allowed to win, so what fails is the count: two execs for a single image.
    both.insert(both.begin() + 6, exec_event(loser, "/usr/bin/quarn-probe"));
    fails(both, "one more");
    std::vector<event> bystander = events;
    // Worker 1001 is a thread of the image but not a racer, so being a worker is not enough to be
    // accepted as the winner.
    bystander[6].former_tid = 1001;
    fails(bystander, "one of 1002,1003");
    std::vector<event> winner_ends = events;
    winner_ends.insert(winner_ends.begin() + 6, make("thread_exit", pid, winner));
    fails(winner_ends, "it exec'd");
    // A report without former thread ids: the racer that does not end won.
    std::vector<event> unnamed = events;
    // 0 means that the former thread is not given. The winner then has to be inferred: of 1002 and
    // 1003, one has a thread_exit, and the other is taken as the thread that exec'd.
    unnamed[6].former_tid = 0;
    capabilities no_former;
    no_former.former_tid = false;
    EXPECT_EQ(joined(check_report(unnamed, facts, no_former).failures), "")
        << winner;
    std::vector<event> loser_silent = events;
    // Position 5 is the loser's end. The exec still names the winner in former_tid, so it is clear
    // which racer's end is missing.
    loser_silent.erase(loser_silent.begin() + 5);
    fails(loser_silent, "thread_exit of worker " + std::to_string(loser));
  }
}

TEST(EventChecks, BusySiblingsEndBeforeTheExec) {
  run_facts facts = relay_facts();
  facts.generations[0].exec_tid = pid;  // the main thread execs
  // Makes the order count: the siblings' ends must come before the exec, besides being present.
  facts.generations[0].siblings_end_first = true;
  std::vector<event> events = relay_events();
  events[6].former_tid = pid;
  events.insert(events.begin() + 6, make("thread_exit", pid, 1003));
  EXPECT_EQ(joined(check_events(events, facts)), "");
  // A sibling's end after the exec: the exec did not wait for it.
  std::vector<event> late = events;
  // Rotates positions 5 to 7 left by one. The end of 1002, the end of 1003 and the exec become the
  // end of 1003, the exec and the end of 1002. All events are still there and the process_exit is
  // still last, so the order alone is wrong.
  std::rotate(late.begin() + 5, late.begin() + 6, late.begin() + 8);
  std::string failures = joined(check_events(late, facts));
  EXPECT_NE(failures.find("thread_exit of worker 1002: expected before the "
                          "exec of image 1"),
            std::string::npos)
      << failures;
}

TEST(EventChecks, AWorkersExitGroupEndsTheProcessWithItsStatus) {
  run_facts facts = relay_facts();
  facts.generations[0].exits = true;
  // With exits set, exec_tid names the thread that ends the process. The path is cleared because
  // there is no exec to name one.
  facts.generations[0].exec_tid = 1001;
  facts.generations[0].exec_path.clear();
  facts.end = {false, 77};
  std::vector<event> events{exec_event(pid, "/usr/bin/quarn-exec"),
                            make("clone", pid, 1001),
                            make("clone", pid, 1002),
                            make("clone", pid, 1003),
                            make("thread_exit", pid, 1001),
                            make("thread_exit", pid, 1002),
                            make("thread_exit", pid, pid),
                            exit_event(77)};
  // Every thread's end at most once, the main thread's among them.
  EXPECT_EQ(joined(check_events(events, facts)), "");
  auto fails = [&](std::vector<event> list, const char* named) {
    std::string failures = joined(check_events(list, facts));
    EXPECT_NE(failures.find(named), std::string::npos) << named << ":\n"
                                                       << failures;
  };
  std::vector<event> raw = events;
  // The raw wait status on Linux keeps the exit code in its second byte, so 77 becomes 19712. The
  // event must hold the decoded code, and a tool that passes the raw value on is caught here.
  raw.back().status = 77 << 8;
  fails(raw, "process_exit: expected exit 77");
  std::vector<event> twice = events;
  // Position 6 already holds the main thread's end, so this makes two.
  twice.insert(twice.begin() + 6, make("thread_exit", pid, pid));
  fails(twice, "at most one as the worker ends the process");
  std::vector<event> sibling_twice = events;
  sibling_twice.insert(sibling_twice.begin() + 5, make("thread_exit", pid, 1001));
  fails(sibling_twice, "thread_exit of worker 1001: expected at most one");
  std::vector<event> exec = events;
  // The thread named in exec_tid execs here, which would be right in a relay. Since the worker
  // ends the process instead, the start is the one exec allowed.
  exec.insert(exec.end() - 1, exec_event(1001, "/usr/bin/quarn-probe"));
  fails(exec, "one more");
}

// reuse/3 as a tool in the subject's pid namespace sees it: the subject is
// 1, its workers 2 to 4; the last execs quarn-shapes, whose child gets 4,
// the dead worker's id, and execs the probe.
run_facts reuse_facts() {
  run_facts facts;
  facts.pid = 1;
  facts.start_path = "/usr/bin/quarn-exec";
  facts.generations.push_back({{2, 3, 4}, 4, "/usr/bin/quarn-shapes", false});
  facts.end = {false, 42};
  // The id equals the exec_tid of the image above: once worker 4 has exec'd, the main thread's id
  // is the one it lives under, and 4 is free for the kernel to give out again.
  facts.child = child_facts{.id = 4, .path = "/usr/bin/quarn-probe",
                            .end = {false, 42}};
  return facts;
}

// An event of process P in reuse_facts()' namespace.
event in_ns(const std::string& kind, pid_t p, pid_t t = 0) {
  event e = make(kind, p, t);
  // By default an exec is by the thread that bears the id, as for the start and for the child's
  // own exec. An exec by another thread has to overwrite former_tid afterwards.
  if (e.kind == event_kind::exec) e.former_tid = t;
  return e;
}

// What a correct tool reports of reuse_facts(); the child is CHILD.
std::vector<event> reuse_events(pid_t child = 4) {
  // The tests' indices follow the list returned below: 0 is the start, 6 the exec by worker 4, 7
  // the child's exec of the probe, 8 the child's end and 9 the subject's end. CHILD changes the
  // events at 7 and 8 and nothing else.
  event start = in_ns("exec", 1, 1), image = in_ns("exec", 1, 1),
        probe = in_ns("exec", child, child), child_end = in_ns("process_exit", child),
        end = in_ns("process_exit", 1);
  start.path = "/usr/bin/quarn-exec";
  // Replaces the 1 that in_ns set: worker 4 made this exec, and its old id is what the child gets.
  image.former_tid = 4;
  image.path = "/usr/bin/quarn-shapes";
  probe.path = "/usr/bin/quarn-probe";
  child_end.status = end.status = 42;
  return {start,
          in_ns("clone", 1, 2),
          in_ns("clone", 1, 3),
          in_ns("clone", 1, 4),
          in_ns("thread_exit", 1, 2),
          in_ns("thread_exit", 1, 3),
          image,
          probe,
          child_end,
          end};
}

TEST(EventChecks, TheChildWithTheDeadWorkersIdIsItsOwnProcess) {
  EXPECT_EQ(joined(check_events(reuse_events(), reuse_facts())), "");
  // Host ids: the kit knows the child by its exec of the probe.
  run_facts outside = reuse_facts();
  // An id of 0 means that the kit doesn't know the child's id. child_in then looks for the first
  // exec of the probe's path after the subject's last exec, here by process 2000.
  outside.child->id = 0;
  EXPECT_EQ(child_in(reuse_events(2000), outside), 2000);
  EXPECT_EQ(joined(check_events(reuse_events(2000), outside)), "");
  // What a tool that took the child for the old worker reports, or another
  // mistake about the child.
  struct mistake {
    const char* name;
    std::function<void(std::vector<event>&)> make_it;
    // All of these texts must be found, because taking the child for the old worker goes wrong
    // twice: an event of the child is missing, and the subject has one too many.
    std::vector<const char*> named;
  };
  // e[7] is the child's exec and e[8] its end. Several rows put them on process 1 with thread 4,
  // which is what a tool reports when it still takes id 4 for a thread of the old process.
  const mistake mistakes[] = {
      {"the child's exec as the old worker's exec in the old process",
       [](auto& e) { e[7].pid = e[7].tid = 1; },
       {"the child's exec: expected one exec of /usr/bin/quarn-probe with pid, "
        "tid and former_tid 4 (the dead worker's id), after the exec of the last "
        "image, seen none; on the old process instead: exec pid 1 tid 1 "
        "former_tid 4",
        "exec events: expected 2 exec events, seen one more"}},
      {"the child's end as the old worker's thread_exit",
       [](auto& e) { e[8] = in_ns("thread_exit", 1, 4); },
       {"the child's process_exit: expected one, pid 4 (the dead worker's id), "
        "exit 42, seen none; on the old process instead: thread_exit pid 1 tid 4",
        "thread_exit of worker 4: expected none: it exec'd"}},
      {"the child's fork as a new thread of the image",
       [](auto& e) { e.insert(e.begin() + 7, in_ns("clone", 1, 4)); },
       {"clone of worker 4: expected one clone event, seen another"}},
      {"the child's exec with the old process's former thread",
       [](auto& e) { e[7].former_tid = 1; },
       {"the child's exec: expected tid and former_tid 4"}},
      {"the child's exec of another image",
       [](auto& e) { e[7].path = "/bin/true"; },
       {"the child's exec: expected path /usr/bin/quarn-probe"}},
      {"the child's end with the wrong status",
       [](auto& e) { e[8].status = 42 << 8; },
       {"the child's process_exit: expected exit 42"}},
      {"the child's end before its exec",
       [](auto& e) { std::swap(e[7], e[8]); },
       {"the child's process_exit: expected after its exec"}},
      {"the child's thread ended besides its process",
       [](auto& e) { e.insert(e.begin() + 8, in_ns("thread_exit", 4, 4)); },
       {"the child's events: expected its exec and its end only"}},
      {"no event of the child",
       [](auto& e) { e.erase(e.begin() + 7, e.begin() + 9); },
       {"the child's exec: expected one", "the child's process_exit: expected one"}},
  };
  for (const mistake& m : mistakes) {
    std::vector<event> events = reuse_events();
    m.make_it(events);
    const std::string failures = joined(check_events(events, reuse_facts()));
    for (const char* named : m.named)
      EXPECT_NE(failures.find(named), std::string::npos)
          << m.name << ": " << named << "\n" << failures;
  }
  // Host ids: no exec of the probe after the image's, no child.
  std::vector<event> none = reuse_events(2000);
  // Removes the exec of the probe. The process_exit of 2000 stays in the list, but an end alone
  // doesn't identify the child, so child_in gives 0.
  none.erase(none.begin() + 7);
  EXPECT_EQ(child_in(none, outside), 0);
  EXPECT_NE(joined(check_events(none, outside)).find("the child's exec: expected one"),
            std::string::npos);
}

TEST(EventChecks, AChainHasOneExecPerImage) {
  run_facts facts;
  facts.pid = pid;
  facts.start_path = "/usr/bin/quarn-exec";
  // The first worker exec runs quarn-exec again, the same path as the start. The path therefore
  // can't tell the first two execs apart; their place in the list and former_tid do.
  facts.generations = {{{1001, 1002}, 1002, "/usr/bin/quarn-exec", false},
                       {{1003, 1004}, 1004, "/usr/bin/quarn-probe", false}};
  facts.end = {false, 42};
  std::vector<event> events{exec_event(pid, "/usr/bin/quarn-exec"),
                            make("clone", pid, 1001),
                            make("clone", pid, 1002),
                            make("thread_exit", pid, 1001),
                            exec_event(1002, "/usr/bin/quarn-exec"),
                            make("clone", pid, 1003),
                            make("clone", pid, 1004),
                            make("thread_exit", pid, 1003),
                            exec_event(1004, "/usr/bin/quarn-probe"),
                            exit_event(42)};
  EXPECT_EQ(joined(check_events(events, facts)), "");
  std::vector<event> swapped = events;
  // Both ids are real workers that exec'd, but each now stands at the other image's exec. A check
  // against the set of all workers would accept this, so former_tid has to be compared image by
  // image.
  swapped[4].former_tid = 1004;
  swapped[8].former_tid = 1002;
  std::string failures = joined(check_events(swapped, facts));
  EXPECT_NE(failures.find("the exec of image 1: expected former_tid 1002"),
            std::string::npos)
      << failures;
  EXPECT_NE(failures.find("the exec of image 2: expected former_tid 1004"),
            std::string::npos)
      << failures;
}

TEST(EventsFile, ReadsEveryKindAndIgnoresUnknownFields) {
  // The first line has a field the format doesn't know, the path has a space in it, and the third
  // line is empty.
  event_list list = parse_events(
      "{\"event\":\"clone\",\"pid\":1,\"tid\":2,\"time\":0.5,\"extra\":[1]}\n"
      "{\"event\":\"exec\",\"pid\":1,\"tid\":1,\"former_tid\":2,\"path\":\"/p "
      "q\"}\n"
      "\n"
      "{\"event\":\"exec_failed\",\"pid\":1,\"tid\":2,\"errno\":2}\n"
      "{\"event\":\"thread_exit\",\"pid\":1,\"tid\":3}\n"
      "{\"event\":\"process_exit\",\"pid\":1,\"signal\":14}",  // no final
                                                               // newline:
                                                               // whole, so
                                                               // taken
      "ev");
  ASSERT_TRUE(list.errors.empty()) << list.errors.front();
  ASSERT_EQ(list.events.size(), 5u);
  EXPECT_EQ(list.events[0].time, 0.5);
  EXPECT_EQ(list.events[1].former_tid, 2);
  EXPECT_EQ(list.events[1].path, "/p q");
  EXPECT_EQ(list.events[2].error_number, 2);
  EXPECT_EQ(list.events[4].signal, 14);
  EXPECT_EQ(list.events[4].where, "ev:6");
  // What event_json writes, parse_events reads back the same.
  std::string again;
  // The newline is added here because event_json gives a single object and the reader takes one
  // object per line.
  for (const event& e : list.events) again += event_json(e) + "\n";
  event_list round = parse_events(again, "again");
  ASSERT_EQ(round.events.size(), 5u);
  EXPECT_EQ(round.events[1].path, "/p q");
  EXPECT_EQ(round.events[4].signal, 14);
}

TEST(EventsFile, BadInputIsAnErrorNamingTheFileAndLine) {
  // An error text here is the start of the message, with the file's name and, where there is one,
  // the line. The last line without a newline is refused because its JSON is cut off; the test
  // above shows that a whole object without a newline is taken.
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "ev: empty"},
      {"{\"event\":\"clone\",\"pid\":1,\"tid\":2}\n{\"event\":\"thread_exit\","
       "\"pi",
       "ev:2: not JSON (truncated: the file ends inside it)"},
      {"clone 1 2\n", "ev:1: not JSON"},
      {"[1,2]\n", "ev:1: not a JSON object"},
      {"{\"pid\":1}\n", "ev:1: no string \"event\""},
      {"{\"event\":\"fork\",\"pid\":1,\"tid\":2}\n",
       "ev:1: unknown event \"fork\""},
      {"{\"event\":\"clone\",\"pid\":1}\n", "ev:1: clone: no \"tid\""},
      {"{\"event\":\"clone\",\"pid\":\"1\",\"tid\":2}\n",
       "ev:1: clone: \"pid\" is not an integer"},
      {"{\"event\":\"exec\",\"pid\":1,\"tid\":1,\"former_tid\":2}\n",
       "ev:1: exec: no string \"path\""},
      {"{\"event\":\"process_exit\",\"pid\":1}\n",
       "ev:1: process_exit: needs exactly one"},
      {"{\"event\":\"process_exit\",\"pid\":1,\"status\":0,\"signal\":9}\n",
       "ev:1: process_exit: needs exactly one"},
      {"{\"event\":\"clone\",\"pid\":1,\"tid\":2,\"time\":\"now\"}\n",
       "ev:1: clone: \"time\" is not a number"},
      {"{\"event\":\"clone\",\"pid\":1,\"tid\":2}\n"
       "{\"event\":\"capabilities\",\"clone\":false}\n",
       "ev:2: capabilities: only the first line may declare them"},
      {"{\"event\":\"capabilities\",\"forks\":false}\n",
       "ev:1: capabilities: unknown capability \"forks\""},
      {"{\"event\":\"capabilities\",\"clone\":0}\n",
       "ev:1: capabilities: \"clone\" is not true or false"},
  };
  for (const auto& c : cases) {
    event_list list = parse_events(c.text, "ev");
    ASSERT_FALSE(list.errors.empty()) << c.text;
    // rfind with position 0 can match at the start alone, so this tests for a prefix. The rest of
    // the message may be reworded without breaking the test, but the place and the reason must
    // come first.
    EXPECT_EQ(list.errors.front().rfind(c.error, 0), 0u) << list.errors.front();
  }
  // A file that can't be found must give an error, not an empty list that might pass for a tool
  // which saw no events.
  event_list missing = read_events_file("/nonexistent/events");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("/nonexistent/events: missing"),
            std::string::npos);
}

TEST(EventsFormat, TheFirstLineMayDeclareWhatTheFileCanShow) {
  // The declaration is on the file's second line, after an empty one, and is still accepted: the
  // first line with content is what counts.
  event_list list = parse_events(
      "\n{\"event\":\"capabilities\",\"former_tid\":false,\"ordered\":false}\n"
      "{\"event\":\"clone\",\"pid\":1,\"tid\":2}\n",
      "ev");
  ASSERT_TRUE(list.errors.empty()) << list.errors.front();
  ASSERT_TRUE(list.declared.has_value());
  EXPECT_FALSE(list.declared->former_tid);
  EXPECT_FALSE(list.declared->ordered);
  EXPECT_TRUE(list.declared->clone);  // left out: had
  // The declaration itself gives no event, so the clone is the single one.
  EXPECT_EQ(list.events.size(), 1u);
  // A file that declares nothing leaves this empty, so a caller can tell it from a file that
  // declares every capability.
  EXPECT_FALSE(parse_events("{\"event\":\"clone\",\"pid\":1,\"tid\":2}\n", "ev")
                   .declared.has_value());
}

// The names of the checks not made, in order, comma-separated.
std::string not_made(const report_checks& checks) {
  // A list in the form "start,clone", or an empty text when all checks were made, so one
  // comparison covers both which checks were left out and their order.
  std::string text;
  for (const not_checked& n : checks.not_made)
    text += (text.empty() ? "" : ",") + n.check;
  return text;
}

TEST(EventChecks, ACheckTheReportCannotMakeIsNotChecked) {
  // Each capability taken away: the report without what it needs passes,
  // the check it needs is named as not made, every other one is made.
  struct row {
    // A pointer to the capability's flag, so that one loop can switch off a different flag for
    // each row.
    bool capabilities::*member;
    const char* check;
    std::function<void(std::vector<event>&)> take_away;
  };
  // Each change makes the report wrong for a tool that claims the capability, for example status 0
  // where 42 was seen. The loop uses that: the same events must pass with the flag off and fail
  // with it on.
  const std::vector<row> rows{
      {&capabilities::former_tid, "former_tid",
       [](std::vector<event>& events) {
         for (event& e : events)
           if (e.kind == event_kind::exec) e.former_tid = 0;
       }},
      {&capabilities::clone, "clone",
       [](std::vector<event>& events) {
         std::erase_if(events, [](const event& e) { return e.kind == event_kind::clone; });
       }},
      {&capabilities::thread_exit, "thread_exit",
       [](std::vector<event>& events) {
         std::erase_if(events,
                       [](const event& e) { return e.kind == event_kind::thread_exit; });
       }},
      {&capabilities::exec_path, "exec_path",
       [](std::vector<event>& events) {
         for (event& e : events)
           if (e.kind == event_kind::exec) e.path = "/an/argv0/not/the/path";
       }},
      {&capabilities::exit_status, "exit_status",
       [](std::vector<event>& events) { events.back().status = 0; }},
  };
  for (const row& r : rows) {
    std::vector<event> events = relay_events();
    r.take_away(events);
    // Starts with all capabilities claimed; the next line takes away the one under test.
    capabilities can;
    can.*(r.member) = false;
    report_checks checks = check_report(events, relay_facts(), can);
    EXPECT_EQ(joined(checks.failures), "") << r.check;
    EXPECT_EQ(not_made(checks), r.check);
    // Nine of the ten checks counted at the end of this test. Giving up one capability must not
    // silently drop a second check. A new check changes both numbers.
    EXPECT_EQ(checks.made.size(), 9u) << r.check;
    // Claimed, the same report fails the check.
    EXPECT_NE(joined(check_report(events, relay_facts(), {}).failures), "") << r.check;
  }
  report_checks all = check_report(relay_events(), relay_facts(), {});
  EXPECT_EQ(all.made.size(), 10u);
  EXPECT_EQ(not_made(all), "");
}

TEST(EventChecks, AClaimedFormerTidThatIsWrongFails) {
  std::vector<event> events = relay_events();
  events[6].former_tid = 1001;  // a sibling, not the thread that exec'd
  capabilities can;
  // The clone events are still in the list but the tool doesn't claim them. Giving up that check
  // must not weaken the comparison of former_tid.
  can.clone = false;
  std::string failures = joined(check_report(events, relay_facts(), can).failures);
  EXPECT_NE(failures.find("the exec of image 1: expected former_tid 1003"),
            std::string::npos)
      << failures;
}

TEST(EventChecks, AReportNotOrderedIsSortedByTime) {
  // Written per processor, out of order, each with its time.
  std::vector<event> events = relay_events();
  // Gives times 10 to 17 in the true order, so sorting by time can restore exactly this list.
  for (size_t i = 0; i < events.size(); ++i) events[i].time = 10.0 + i;
  // The first two times are 13 and 10, so they go back at once when the list is read as ordered.
  std::vector<event> shuffled{events[3], events[0], events[7], events[5],
                              events[1], events[6], events[2], events[4]};
  capabilities unordered;
  unordered.ordered = false;
  report_checks sorted = check_report(shuffled, relay_facts(), unordered);
  EXPECT_EQ(joined(sorted.failures), "");
  // The report was sorted by the very times that check would compare, so it would prove nothing
  // and is named as not made.
  EXPECT_EQ(not_made(sorted), "order");
  // Said to be ordered, it is not: the order check fails.
  EXPECT_NE(joined(check_report(shuffled, relay_facts(), {}).failures)
                .find("event times: expected in order"),
            std::string::npos);
  // Not ordered and without a time on each event, it cannot be sorted.
  shuffled[4].time.reset();
  std::string failures = joined(check_report(shuffled, relay_facts(), unordered).failures);
  EXPECT_NE(failures.find("event times: expected a time on every event"), std::string::npos)
      << failures;
}

TEST(EventChecks, AfterAnAttachTheStartAndTheFirstClonesAreNotChecked) {
  // An attaching tool sees neither the exec that started the subject nor the
  // clones of its first image's workers; a second image's clones it sees.
  const std::vector<event> relay = relay_events();
  // Drops the start and the three clones. What is left is the ends of 1001 and 1002 at 0 and 1,
  // the exec at 2 and the process_exit at 3.
  std::vector<event> events(relay.begin() + 4, relay.end());
  run_facts facts = relay_facts();
  facts.attached = true;
  report_checks checks = check_report(events, facts, {});
  EXPECT_EQ(joined(checks.failures), "");
  EXPECT_EQ(not_made(checks), "start,clone");
  // The second image has a worker of its own, 1004, and its main thread execs the probe. Its clone
  // happens after the attach, so the clone check can be made again.
  facts.generations.push_back({{1004}, pid, "/usr/bin/quarn-probe", false});
  // The first worker exec now leads to the middle image, so its path changes here and in the event
  // at position 2.
  facts.generations[0].exec_path = "/usr/bin/quarn-exec";
  events[2].path = "/usr/bin/quarn-exec";
  events.insert(events.end() - 1, exec_event(pid, "/usr/bin/quarn-probe"));
  // Two before the end is directly in front of the second exec, so 1004 ends where that exec would
  // end it. No clone of 1004 is added, and that is the failure looked for below.
  events.insert(events.end() - 2, make("thread_exit", pid, 1004));
  checks = check_report(events, facts, {});
  EXPECT_EQ(not_made(checks), "start");
  EXPECT_NE(joined(checks.failures).find("clone of worker 1004"), std::string::npos)
      << joined(checks.failures);
}

TEST(EventChecks, AfterAnAttachTheMainThreadsEndAtAWorkersExecIsAllowedOnce) {
  // The start's exec, which the tool did not see, is before it all the
  // same: the old main thread's end before the worker's exec is the
  // kernel's view, once; after the last exec it is none.
  const std::vector<event> relay = relay_events();
  std::vector<event> events(relay.begin() + 4, relay.end());
  run_facts facts = relay_facts();
  facts.attached = true;
  // Position 2 is the exec by worker 1003 in the shortened list, so the main thread's end comes
  // directly before it.
  events.insert(events.begin() + 2, make("thread_exit", pid, pid));
  EXPECT_EQ(joined(check_report(events, facts, {}).failures), "");
  std::vector<event> twice = events;
  twice.insert(twice.begin() + 2, make("thread_exit", pid, pid));
  EXPECT_NE(joined(check_report(twice, facts, {}).failures).find("at most one before the exec"),
            std::string::npos)
      << joined(check_report(twice, facts, {}).failures);
  std::vector<event> after = events;
  // Goes between the last exec and the process_exit. The list already holds the permitted end
  // before the exec, but this one is reported for its place: no worker's exec follows that could
  // explain it.
  after.insert(after.end() - 1, make("thread_exit", pid, pid));
  EXPECT_NE(joined(check_report(after, facts, {}).failures)
                .find("none outside an exec by a worker"),
            std::string::npos)
      << joined(check_report(after, facts, {}).failures);
}

}  // namespace
}  // namespace quarn::kit
