// SPDX-License-Identifier: MIT
// The ground-truth checks on records of runs: a correct one passes, and each
// check fails on a record that shows the mistake it is there to catch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "adapters.h"
#include "pid_map.h"
#include "probe_line.h"
#include "trace_lines.h"
#include "truth.h"

namespace quarn::kit {
namespace {

// The subject's id, which is also its main thread's. Strings further down spell it out as 500 (the
// probe's line, the edits in the mistake tables), so a new value here has to be carried into them
// too.
constexpr pid_t pid = 500;
// The pid the subject signals when ready. It is repeated as a literal in the "master pid = 40" and
// "send sig 12 to pid 40" lines.
constexpr pid_t master = 40;

// An id that no scenario has throws, so a renamed scenario stops its test at once instead of
// letting it judge another one.
const scenario& named(const std::string& id) {
  for (const scenario& s : all_scenarios())
    if (s.id == id) return s;
  throw std::runtime_error("no scenario " + id);
}

// Leaves tool_status_own at its default, under which the tool's wait status is compared with the
// subject's; tests of the other mode set it on a copy.
run_settings settings() {
  run_settings s;
  s.subject = "/usr/bin/quarn-exec";
  s.probe = QUARN_PROBE;
  s.shapes = "/usr/bin/quarn-shapes";
  return s;
}

// Writes "PID.TID: message" with the process fixed at 500, so line(503, "created") gives "500.503:
// created". A line from another process, such as the reuse child's "503.503: exec", has to be
// spelled out by hand.
std::string line(pid_t tid, const std::string& message) {
  return std::to_string(pid) + "." + std::to_string(tid) + ": " + message;
}

// TEXT with its spaces percent-encoded, as the probe writes them.
std::string encoded(std::string text) {
  // Searching from the start each time still ends, since the text put in holds no space: "a b c"
  // becomes "a%20b c", then "a%20b%20c".
  for (size_t at; (at = text.find(' ')) != std::string::npos;)
    text.replace(at, 1, "%20");
  return text;
}

// The record of a correct run of S with workers 501, 502, ...: every
// image's lines, readiness from the subject, the probe's line, its status.
run_record correct_run(const scenario& s) {
  run_record r;
  r.scenario = s.id;
  r.master_tid = master;
  // SIGUSR2 is 12 on x86 Linux, the number in the "master sig = 12" and "send sig 12" lines; the
  // three must agree.
  r.readiness_signal = SIGUSR2;
  r.token = "tok";
  // The plan that the checks compare with is also the source of the probe's line below, so both
  // follow the scenario together. The token has to be the one in r.token and in "token=tok".
  r.image = plan_image(s, settings(), "/tmp/x", "tok");
  r.subject_pid = pid;
  r.subject_ppid = 30;
  // Thread ids run on across generations and are not given twice. In chain/50, with 3 workers
  // each, generation 0 has 501 to 503 and generation 49 starts at 501 + 49 * 3 = 648 and ends at
  // 650.
  pid_t next = pid + 1;
  for (int g = 0; g < s.generations; ++g) {
    bool last = g + 1 == s.generations;
    // What this generation execs: the subject again while more generations follow, else the final
    // image, or the first image on the way to it where the plan goes through others.
    std::string exe = !last                    ? "/usr/bin/quarn-exec"
                      : r.image.through.empty() ? r.image.exe
                                                : r.image.through.front();
    generation_record gen;
    // Taken before this generation's lines are added, so it is the index of its "nr_threads" line.
    gen.first_line = r.lines.size();
    gen.ready = true;
    // The sender of the readiness signal as a host id; a record from inside a pid namespace has
    // this replaced by readiness told by a line.
    gen.ready_from = pid;
    // Six start-up lines from the main thread, whose order matters: the checks name them by
    // position, the fourth being the timeout of a plain run or the shape's name.
    for (const std::string& m : std::vector<std::string>{
             "nr_threads = " + std::to_string(s.workers), "master pid = 40",
             "master sig = 12",
             s.form == shape::none
                 ? "timeout = " + std::to_string(s.alarm_seconds)
                 : std::string("shape = ") + shape_name(s.form),
             "exec exe = " + exe,
             "creating " + std::to_string(s.workers) + " threads"})
      r.lines.push_back(line(pid, m));
    std::vector<pid_t> workers;
    for (int w = 0; w < s.workers; ++w) {
      // Ids rise in order of creation, so front() is the first worker and back() the last, which
      // the exec lines below rely on.
      workers.push_back(next++);
      r.lines.push_back(line(workers.back(), "created"));
      // The first four workers of the busy shape each say what they are busy with, right after
      // their own "created"; w picks the text, and the bound keeps it to those four.
      if (s.form == shape::busy && w < 4)
        r.lines.push_back(line(workers.back(), busy_lines()[w]));
    }
    r.lines.push_back(line(pid, "send sig 12 to pid 40"));
    // In the zombie shape the main thread ends here while its process lives on; otherwise it waits
    // for a signal.
    r.lines.push_back(line(pid, s.form == shape::zombie
                                    ? "calling pthread_exit"
                                    : "calling sigsuspend"));
    if (s.form == shape::exit) {
      // This shape ends by a worker's exit_group, so there is no exec line and, further down, no
      // probe line either.
      r.lines.push_back(line(workers.front(), "exit_group 77"));
    } else if (s.form == shape::race) {
      // Both racers' lines: the loser's may come, or not.
      r.lines.push_back(line(pid, "open gate for 2 workers"));
      // The racers are the last two workers, 503 and 502 of three. They are written here in
      // falling order while the facts list them as 502, 503, so the check cannot lean on the order
      // of the lines.
      r.lines.push_back(line(workers.back(), "exec " + exe));
      r.lines.push_back(line(workers[workers.size() - 2], "exec " + exe));
    } else switch (s.send) {
      case operation::none: break;
      case operation::interrupt_main:
        // The main thread is the one interrupted and execs itself, so the exec comes from 500.500.
        r.lines.push_back(line(pid, "exec " + exe));
        break;
      case operation::interrupt_first_worker:
        // The thread that execs is 501, not the main one, yet the probe must still show tid 500:
        // on Linux an exec from any thread leaves the process with its pid as its only tid.
        r.lines.push_back(line(workers.front(), "exec " + exe));
        break;
      case operation::relay_main:
        // The main thread names a worker and wakes it. The choice is fixed to the last one here,
        // so in relay/3 the line is "500.500: random 503" and the exec must come from 503.
        r.lines.push_back(
            line(pid, "random " + std::to_string(workers.back())));
        // Having passed the signal on, the main thread goes back to waiting, which gives this
        // generation a second sigsuspend line.
        r.lines.push_back(line(pid, "calling sigsuspend"));
        r.lines.push_back(line(workers.back(), "exec " + exe));
        break;
      case operation::relay_last_worker:
        // The last worker both relays and is chosen, so it execs from one handler nested in
        // another; that is why two signals are blocked in its probe line below.
        r.lines.push_back(
            line(workers.back(), "random " + std::to_string(workers.back())));
        r.lines.push_back(line(workers.back(), "exec " + exe));
        break;
    }
    r.generations.push_back(gen);
  }
  if (s.exec_fails) {
    // A failed exec leaves no new image, so the record carries this report in place of a probe
    // line, and an abort as its end.
    r.error_text = "execve: No such file or directory\n";
    r.wait_status = SIGABRT;  // a wait status: killed by SIGABRT
  } else if (s.form == shape::exit) {
    // An exit code sits in the second byte of a wait status, with the low byte zero: exit 77 is 77
    // << 8, or 19712. A bare 77 would read as a death by signal.
    r.wait_status = exit_shape_status << 8;
  } else {
    // SIGINT held at the exec, SIGUSR1 too when nested, and SIGURG where
    // the subject started with it blocked and then pending.
    // The racers exec outside a handler: nothing held.
    std::string blocked = s.form == shape::race                ? "-"
                          : s.send == operation::relay_last_worker ? "2,10"
                          : s.inherited.blocked.empty()            ? "2"
                                                                   : "2,23";
    // Signal 23 is SIGURG and, in the next line, 1 is SIGHUP. Pending signals and ignored actions
    // outlive an exec, so the probe must show what the subject started with.
    std::string pending = s.inherited.pending.empty() ? "-" : "23";
    std::string ignored = s.inherited.ignored.empty() ? "-" : "1";
    // An alarm also outlives an exec. The probe reports the seconds left, a little under what was
    // set, so the check cannot ask for an exact value.
    std::string alarm = s.alarm_seconds ? "2.990000" : "0.000000";
    std::string fds = "0:/dev/null,1:/dev/pts/3,2:/tmp/stderr";
    // Descriptors that the plan hands to the new image follow the three standard ones, as in
    // memfd/3's "7:/memfd:quarn-probe%20(deleted)"; anything beyond those counts as leaked.
    for (const auto& [fd, target] : r.image.extra_fds)
      fds += "," + std::to_string(fd) + ":" + encoded(target);
    std::string argv;
    // Arguments are joined by commas, with none before the first: "not-the-path" and "tok" give
    // "argv=not-the-path,tok".
    for (const std::string& arg : r.image.argv)
      argv += (argv.empty() ? "" : ",") + encoded(arg);
    // The order and spacing of the fields matter to the tests: several edits match " pid=500
    // tid=500 tasks=500 " as one piece, its leading space keeping it from starting inside "ppid=".
    r.lines.push_back("quarn-probe: token=tok pid=500 tid=500 tasks=500 comm=" +
                      r.image.comm + " exe=" + encoded(r.image.image) +
                      " execfn=" + r.image.exe + " ppid=30 blocked=" + blocked +
                      " pending=" + pending + " ignored=" + ignored +
                      " alarm=" + alarm + " fds=" + fds + " argv=" + argv +
                      " env=-");
    // With an alarm set, the probe is ended by it: a wait status equal to the bare signal number
    // means death by that signal without a core dump. Otherwise it exits with its own status, 42,
    // in the second byte.
    r.wait_status = s.alarm_seconds ? SIGALRM : probe_status << 8;
  }
  if (s.image == image_path::reuse) {
    // The image's child gets the last worker's id and runs the probe.
    std::string probe = r.lines.back();
    // The probe's line was the last one added. It is taken out here and put back below, after the
    // lines that tell of the child's birth.
    r.lines.pop_back();
    // 27 is the length of the text searched for, both spaces included; the ids are literals, so
    // this holds for a single generation of three workers.
    probe.replace(probe.find(" pid=500 tid=500 tasks=500 "), 27,
                  " pid=503 tid=503 tasks=503 ");
    probe.replace(probe.find("ppid=30"), 7, "ppid=500");
    // The order is part of the record: the last id given out, the fork, the child's exec, the
    // probe from within the child, and last the reaping, whose 42 is the probe's exit status.
    for (const std::string& text :
         {line(pid, "ns_last_pid = 503"), line(pid, "forked 503"),
          std::string("503.503: exec ") + r.image.exe, probe,
          line(pid, "reaped 503 status 42")})
      r.lines.push_back(text);
  }
  return r;
}

// R with its images read off its lines, as the driver reads them.
run_record with_images(run_record r) {
  // The images are derived from the lines, so this has to run after any edit to them; a record
  // that was read first and changed later would still describe the old lines.
  trace_reader reader;
  for (const std::string& text : r.lines) reader.take(text);
  r.images = reader.images();
  return r;
}

// Runs the checks on the record as edited and joins what they find, one "what: expected X, seen Y"
// per line. Empty text means a pass; the mistake tables search for pieces of this format.
std::string failures_of(const scenario& s, const run_record& r,
                        const run_settings& given = settings()) {
  run_facts facts;
  std::string text;
  for (const failure& f : check_ground_truth(s, with_images(r), given, facts))
    text += f.what + ": expected " + f.expected + ", seen " + f.seen + "\n";
  return text;
}

// Replaces the first line that holds FROM with TO.
void replace_line(run_record& r, const std::string& from,
                  const std::string& to) {
  for (std::string& l : r.lines)
    if (l.find(from) != std::string::npos) {
      // Only the first match in the first matching line changes, so FROM must be narrow enough to
      // hit the line meant: "503: exec" finds the exec and not "503: created".
      l.replace(l.find(from), from.size(), to);
      return;
    }
  // An edit that matches nothing fails the test, or a table row could go on with an unchanged
  // record. FAIL() returns from this function only, so it has to return void.
  FAIL() << "no line holds " << from;
}

// The baseline for the tables below: since the unedited record gives no failure, what an edited
// one reports comes from the edit.
TEST(GroundTruth, CorrectRunsOfEveryScenarioPass) {
  for (const scenario& s : all_scenarios())
    EXPECT_EQ(failures_of(s, correct_run(s)), "") << s.id;
}

TEST(GroundTruth, TheFactsForTheEventsCheckComeFromTheLines) {
  const scenario& s = named("chain/50");
  run_facts facts;
  check_ground_truth(s, with_images(correct_run(s)), settings(), facts);
  ASSERT_EQ(facts.generations.size(), 50u);
  EXPECT_EQ(facts.generations[0].workers, (std::vector<pid_t>{501, 502, 503}));
  EXPECT_EQ(facts.generations[0].exec_tid, 503);
  // Fifty generations of three workers use 150 ids after 500, so the last worker of the last
  // generation is 650.
  EXPECT_EQ(facts.generations[49].exec_tid, 650);
  EXPECT_EQ(facts.generations[49].exec_path, QUARN_PROBE);
  EXPECT_EQ(facts.end, (ending{false, probe_status}));
}

TEST(GroundTruth, TheShapesGiveTheEventsCheckTheirFacts) {
  // One object serves all three calls, so the expectations also show that a call replaces the
  // generations left by the one before.
  run_facts facts;
  check_ground_truth(named("race/3"), with_images(correct_run(named("race/3"))),
                     settings(), facts);
  EXPECT_EQ(facts.generations.at(0).racers, (std::vector<pid_t>{502, 503}));
  EXPECT_EQ(facts.generations[0].exec_tid, 0);  // the events name the winner
  check_ground_truth(named("exit/3"), with_images(correct_run(named("exit/3"))),
                     settings(), facts);
  EXPECT_TRUE(facts.generations.at(0).exits);
  // For an exit, exec_tid holds the thread that called exit_group, here the first worker, though
  // nothing was exec'd.
  EXPECT_EQ(facts.generations[0].exec_tid, 501);
  EXPECT_EQ(facts.end, (ending{false, exit_shape_status}));
  check_ground_truth(named("busy/4"), with_images(correct_run(named("busy/4"))),
                     settings(), facts);
  EXPECT_TRUE(facts.generations.at(0).siblings_end_first);
  EXPECT_EQ(facts.generations[0].exec_tid, 500);
}

TEST(GroundTruth, EachMistakeFails) {
  struct mistake {
    const char* scenario;
    const char* name;
    // Edits a fresh, correct record before its images are read off the lines.
    std::function<void(run_record&)> make_it;
    // A piece of the failure text that must turn up; it tells that the check meant for this
    // mistake fired, not just any check.
    const char* named;
  };
  const mistake mistakes[] = {
      {"relay/3", "the wrong thread execs",
       [](auto& r) { replace_line(r, "503: exec", "501: exec"); },
       "exec line: expected 500.503: exec"},
      {"relay/3", "a worker is missing",
       [](auto& r) { r.lines.erase(r.lines.begin() + 7); },
       "\"created\" lines: expected 3, seen 2"},
      {"relay/3", "two workers share a thread",
       [](auto& r) { replace_line(r, "502: created", "501: created"); },
       "\"created\" line"},
      {"relay/3", "the relay names another worker",
       [](auto& r) { replace_line(r, "random 503", "random 502"); },
       "relay line"},
      {"relay/3", "no exec line",
       [](auto& r) { r.lines.erase(r.lines.end() - 2); },
       "exec lines: expected one"},
      {"relay/3", "a line from another process",
       [](auto& r) {
         // Goes in before the probe's line, which stays last, and has the form of a trace line but
         // with process 501.
         r.lines.insert(r.lines.end() - 1, "501.501: calling sigsuspend");
       },
       "from pid 500"},
      {"relay/3", "readiness never came",
       [](auto& r) { r.generations[0].ready = false; }, "readiness"},
      {"relay/3", "readiness from another pid",
       [](auto& r) { r.generations[0].ready_from = 77; }, "from pid 77"},
      {"relay/3", "no probe line", [](auto& r) { r.lines.pop_back(); },
       "probe: its line"},
      {"relay/3", "another run's probe",
       [](auto& r) { replace_line(r, "token=tok", "token=old"); },
       "probe: token"},
      {"relay/3", "the probe in another process",
       [](auto& r) { replace_line(r, " pid=500", " pid=501"); }, "probe: pid"},
      {"relay/3", "the probe on the old tid",
       [](auto& r) { replace_line(r, "tid=500", "tid=503"); }, "probe: tid"},
      {"relay/3", "threads survive the exec",
       [](auto& r) { replace_line(r, "tasks=500", "tasks=500,501"); },
       "probe: tasks"},
      {"relay/3", "another image ran",
       [](auto& r) { replace_line(r, "comm=quarn-probe", "comm=true"); },
       "probe: comm"},
      {"relay/3", "a signal blocked by the tool",
       [](auto& r) { replace_line(r, "blocked=2", "blocked=2,28"); },
       "probe: blocked signals: expected 2"},
      {"nested/3", "the nested relay's mask lost",
       [](auto& r) { replace_line(r, "blocked=2,10", "blocked=2"); },
       "expected 2,10"},
      {"relay/3", "a signal left pending",
       [](auto& r) { replace_line(r, "pending=-", "pending=10"); },
       "probe: pending signals"},
      {"inherited/3", "the inherited mask reset",
       [](auto& r) { replace_line(r, "blocked=2,23", "blocked=2"); },
       "probe: blocked signals: expected 2,23"},
      {"inherited/3", "the pending signal dropped at the exec",
       [](auto& r) { replace_line(r, "pending=23", "pending=-"); },
       "probe: pending signals: expected 23"},
      {"inherited/3", "the ignored action reset at the exec",
       [](auto& r) { replace_line(r, "ignored=1", "ignored=-"); },
       "probe: ignored signals: expected 1"},
      {"relay/3", "a signal ignored by the tool",
       [](auto& r) { replace_line(r, "ignored=-", "ignored=13"); },
       "probe: ignored signals: expected none"},
      {"relay/3", "a leaked descriptor",
       [](auto& r) {
         replace_line(r, "2:/tmp/stderr", "2:/tmp/stderr,3:/tmp/tool.log");
       },
       "leaked: 3 -> /tmp/tool.log"},
      {"relay/3", "an alarm out of nowhere",
       [](auto& r) { replace_line(r, "alarm=0.000000", "alarm=9.0"); },
       "probe: alarm: expected none"},
      {"alarm/3", "the alarm lost at the exec",
       [](auto& r) { replace_line(r, "alarm=2.990000", "alarm=0.000000"); },
       "probe: alarm: expected carried over"},
      {"relay/3", "the parent changed",
       [](auto& r) { replace_line(r, "ppid=30", "ppid=1"); }, "probe: ppid"},
      {"relay/3", "the tool's own status", [](auto& r) { r.wait_status = 0; },
       "status: expected exit 42"},
      {"alarm/3", "the alarm did not end it",
       [](auto& r) { r.wait_status = 44 << 8; }, "signal 14"},
      {"failed/3", "a crash instead of the report",
       [](auto& r) {
         // Both the report and the status go wrong here, as in a crash; the next row changes the
         // status alone.
         r.error_text = "";
         r.wait_status = SIGSEGV;
       },
       "the failed exec's report"},
      {"failed/3", "SIGSEGV instead of SIGABRT",
       [](auto& r) { r.wait_status = SIGSEGV; },
       "status: expected signal 6 (SIGABRT)"},
      {"chain/50", "the chain stops early",
       [](auto& r) { r.lines.resize(r.lines.size() / 2); },
       "the image before did not exec into it"},
      {"main/0", "no line at all", [](auto& r) { r.lines.clear(); },
       "no trace line at all"},
      {"argv0/3", "argv[0] replaced by the path, as an emulator does",
       [](auto& r) {
         replace_line(r, "argv=not-the-path",
                      std::string("argv=") + QUARN_PROBE);
       },
       "probe: argv: expected not-the-path,tok (argv[0] the PROGRAM"},
      {"argv0/3", "argv[0] dropped",
       [](auto& r) { replace_line(r, "argv=not-the-path,tok", "argv=tok"); },
       "probe: argv"},
      {"argv0/3", "the image is the emulator's, the host executable",
       [](auto& r) {
         // "exe=" without spaces occurs in the probe's line only; the start-up line writes "exec
         // exe = ", so it is not touched.
         replace_line(r, std::string("exe=") + QUARN_PROBE,
                      "exe=/usr/bin/qemu-x86_64");
       },
       "probe: exe"},
      {"argv0/3", "the exec given argv[0] instead of the path",
       [](auto& r) {
         replace_line(r, std::string("execfn=") + QUARN_PROBE,
                      "execfn=not-the-path");
       },
       "probe: execfn: expected " QUARN_PROBE},
      {"memfd/3", "the memfd copied to a file and that run",
       [](auto& r) {
         // The same file name also stands in the descriptor list. Matching from "exe=" leaves
         // descriptor 7 right, so the image is the only thing wrong.
         replace_line(r, "exe=/memfd:quarn-probe%20(deleted)", "exe=/tmp/copy");
       },
       "probe: exe: expected /memfd:quarn-probe (deleted)"},
      {"memfd/3", "the handed descriptor closed in the new image",
       [](auto& r) {
         // The comma goes with the entry, so the list still parses and simply ends at descriptor
         // 2.
         replace_line(r, ",7:/memfd:quarn-probe%20(deleted)", "");
       },
       "probe: descriptors: expected 0, 1, 2 and 7"},
      {"memfd/3", "the handed descriptor another file",
       [](auto& r) {
         // The number is still open but leads elsewhere, which must be told apart from a closed
         // descriptor.
         replace_line(r, "7:/memfd:quarn-probe%20(deleted)", "7:/tmp/tool.log");
       },
       "another file: 7 -> /tmp/tool.log"},
      {"memfd/3", "a tool's descriptor beside the handed one",
       [](auto& r) {
         replace_line(r, "2:/tmp/stderr,", "2:/tmp/stderr,3:/tmp/tool.log,");
       },
       "leaked: 3 -> /tmp/tool.log"},
      {"memfd/3", "the descriptor never reached the subject",
       [](auto& r) {
         // Without its descriptor the exec fails, so there is an error text and no probe line. The
         // failure has to name the missing descriptor as the cause, beyond the missing line.
         r.lines.pop_back();
         r.error_text = "execve: No such file or directory\n";
       },
       "descriptor 7, which the kit started the tool with, did not reach"},
      {"script/3", "the interpreter run in the script's place",
       [](auto& r) {
         // A script is run by an interpreter, but execfn and comm keep the script's own path and
         // name; /tmp/x is the directory given to plan_image.
         replace_line(r, "execfn=/tmp/x/probe-script",
                      std::string("execfn=") + QUARN_PROBE);
       },
       "probe: execfn: expected /tmp/x/probe-script"},
      {"script/3", "the interpreter's name as the command",
       [](auto& r) {
         replace_line(r, "comm=probe-script", "comm=quarn-probe");
       },
       "probe: comm: expected probe-script"},
      {"script/3", "the script's path missing from the arguments",
       [](auto& r) { replace_line(r, ",/tmp/x/probe-script,tok", ",tok"); },
       "probe: argv"},
      {"relay/3", "two images ran the probe",
       [](auto& r) { r.lines.push_back(r.lines.back()); },
       "probe: its lines: expected one, seen 2"},
      {"zombie/3", "the main thread waits instead of ending",
       [](auto& r) {
         replace_line(r, "calling pthread_exit", "calling sigsuspend");
       },
       "start-up: expected 500.500: calling pthread_exit"},
      {"zombie/3", "quarn-exec's lines instead of the shape's",
       [](auto& r) { replace_line(r, "shape = zombie", "timeout = 0"); },
       "start-up line 4: expected 500.500: shape = zombie"},
      {"busy/4", "a worker is not busy",
       [](auto& r) { replace_line(r, "502: calling read", "502: created"); },
       "busy worker's line: expected 500.502: calling read"},
      {"exit/3", "the process execs instead of exiting",
       [](auto& r) {
         replace_line(r, "501: exit_group 77", "501: exec " QUARN_PROBE);
       },
       "exec lines: expected none"},
      {"exit/3", "the raw wait status as the exit code",
       [](auto& r) { r.wait_status = 0; }, "status: expected exit 77"},
      {"exit/3", "a probe ran",
       [](auto& r) {
         // Two fields are enough: in this scenario any probe line is a failure, whatever it says.
         r.lines.push_back("quarn-probe: token=tok pid=500");
       },
       "probe: expected none"},
      {"race/3", "a thread that did not race execs",
       [](auto& r) { replace_line(r, "503: exec", "501: exec"); },
       "exec line: expected \"exec"},
      {"race/3", "a racer's line twice",
       [](auto& r) { replace_line(r, "502: exec", "503: exec"); },
       "once from each of threads 502,503"},
      {"race/3", "the gate never opened",
       [](auto& r) { replace_line(r, "open gate", "shut gate"); },
       "\"open gate for 2 workers\" lines: expected one"},
      {"race/3", "a handler's mask in the racer's image",
       [](auto& r) { replace_line(r, "blocked=-", "blocked=2"); },
       "probe: blocked signals: expected none"},
      {"reuse/3", "another task took an id after the exec",
       [](auto& r) { replace_line(r, "ns_last_pid = 503", "ns_last_pid = 505"); },
       "reuse image: the last id given is the worker that exec'd: expected one "
       "line 500.500: ns_last_pid = 503"},
      {"reuse/3", "the child got another id than the dead worker's",
       [](auto& r) { replace_line(r, "forked 503", "forked 506"); },
       "the child got the dead worker's id: expected one line 500.500: forked 503"},
      {"reuse/3", "the child never exec'd the probe",
       [](auto& r) { replace_line(r, "503.503: exec", "503.503: exit"); },
       "the child execs the probe"},
      {"reuse/3", "the child's end not reaped last",
       [](auto& r) { std::swap(r.lines.back(), r.lines[r.lines.size() - 3]); },
       "reuse image: last line: expected reaped 503 status 42"},
      {"reuse/3", "the probe ran in the image, not in the child",
       [](auto& r) {
         // The parent is left at 500, so the ids alone show that the image ran the probe itself.
         replace_line(r, " pid=503 tid=503 tasks=503 ", " pid=500 tid=500 tasks=500 ");
       },
       "probe: pid: expected 503 (the child's, the dead worker's id), seen 500"},
      {"reuse/3", "the child as a thread of the image",
       [](auto& r) { replace_line(r, "tasks=503", "tasks=500,503"); },
       "probe: tasks: expected 503 alone"},
      {"reuse/3", "the child's parent another than the image",
       [](auto& r) { replace_line(r, "ppid=500", "ppid=30"); },
       "probe: ppid: expected 500 (the image that made the child), seen 30"},
  };
  for (const mistake& m : mistakes) {
    const scenario& s = named(m.scenario);
    run_record r = correct_run(s);
    m.make_it(r);
    std::string failures = failures_of(s, r);
    // One mistake may set off several checks, so the named failure has to be among them, not the
    // only one.
    EXPECT_NE(failures.find(m.named), std::string::npos)
        << m.scenario << ", " << m.name << ":\n"
        << failures;
  }
}

// R as a subject in a pid namespace of its own shows it: the init of that
// namespace, its lines and its probe's with the namespace's ids (500 is 1,
// 501 is 2, ...), its parent 30 outside it, its readiness by its line.
run_record in_namespace(run_record r) {
  // The distance between a host id and the namespace's own: 500 - 499 = 1, and worker 503 becomes
  // 4.
  constexpr pid_t shift = pid - 1;
  r.ids = pid_map(std::vector<pid_t>{pid, 1});
  // Maps each host id up to 1600, more than the longest chain uses. An id past the range, such as
  // 7777, has no host id and is shown as "?".
  for (pid_t host = pid + 1; host <= pid + 1100; ++host)
    r.ids.add({host, host - shift});
  // The parent has a host id but none in the namespace, since it lives outside it.
  r.ids.add({30});
  for (std::string& text : r.lines) {
    // The probe's line is not a trace line, so it is passed over here and edited separately below.
    if (auto l = parse_trace_line(text)) {
      std::string message = l->message;
      // The messages that name a thread or a process by its id.
      for (const char* naming : {"random ", "ns_last_pid = ", "forked ", "reaped "})
        if (const size_t at = std::string(naming).size();
            message.rfind(naming, 0) == 0) {
          // stoi stores how many digits it read, so the rest of the message is kept: "reaped 503
          // status 42" becomes "reaped 4 status 42". "master pid = 40" starts with none of the
          // four words and keeps its host id.
          size_t digits = 0;
          const pid_t id = std::stoi(message.substr(at), &digits);
          message = naming + std::to_string(id - shift) + message.substr(at + digits);
        }
      text = std::to_string(l->pid - shift) + "." + std::to_string(l->tid - shift) +
             ": " + message;
    }
  }
  if (r.image.through.empty()) {
    replace_line(r, " pid=500 tid=500 tasks=500 ", " pid=1 tid=1 tasks=1 ");
    // Linux gives 0 as the parent's pid where the parent is outside the caller's pid namespace.
    replace_line(r, "ppid=30", "ppid=0");
  } else {  // the reuse child's, whose parent is the namespace's first
    replace_line(r, " pid=503 tid=503 tasks=503 ", " pid=4 tid=4 tasks=4 ");
    replace_line(r, "ppid=500", "ppid=1");
  }
  for (generation_record& gen : r.generations) {
    gen.ready_by_line = true;
    // Readiness is told by the subject's line here, so no signal's sender is recorded.
    gen.ready_from = 0;
  }
  return r;
}

TEST(GroundTruth, InAPidNamespaceItsOwnIdsAreJudgedAsHostIds) {
  for (const scenario& s : all_scenarios()) {
    // No probe line to rewrite: the failed exec, the worker's exit_group.
    if (s.exec_fails || s.form == shape::exit) continue;
    run_record r = in_namespace(correct_run(s));
    EXPECT_EQ(failures_of(s, r), "") << s.id;
    run_facts facts;
    check_ground_truth(s, with_images(r), settings(), facts);
    ASSERT_FALSE(facts.generations.empty()) << s.id;
    // What a tool outside the namespace must report: host ids.
    const std::vector<pid_t>& workers = facts.generations[0].workers;
    // A scenario without workers, such as main/0, has no first worker to look at.
    if (s.workers > 0) {
      ASSERT_FALSE(workers.empty()) << s.id;
      EXPECT_EQ(workers.front(), pid + 1) << s.id;
    }
  }
}

TEST(GroundTruth, TheReuseChildIsKnownByTheDeadWorkersIdInItsNamespace) {
  const scenario& s = named("reuse/3");
  // The checks are called directly here, not through failures_of, so the images have to be read
  // first.
  run_record r = with_images(in_namespace(correct_run(s)));
  run_facts facts;
  ASSERT_TRUE(check_ground_truth(s, r, settings(), facts).empty());
  ASSERT_TRUE(facts.child);
  // The child is kept by its id in the namespace while exec_tid beside it is a host id;
  // as_tool_sees brings the two to one numbering.
  EXPECT_EQ(facts.child->id, 4);  // the last worker's, 503 on the host
  EXPECT_EQ(facts.child->path, QUARN_PROBE);
  EXPECT_EQ(facts.child->end, (ending{false, probe_status}));
  EXPECT_EQ(facts.generations.at(0).exec_tid, 503);
  // A tool inside the namespace reports its ids; one outside, host ids,
  // by which the kit does not know the child.
  const run_facts inside = as_tool_sees(facts, r.ids, true);
  EXPECT_EQ(inside.pid, 1);
  EXPECT_EQ(inside.generations[0].workers, (std::vector<pid_t>{2, 3, 4}));
  EXPECT_EQ(inside.generations[0].exec_tid, 4);
  EXPECT_EQ(inside.child->id, 4);
  const run_facts outside = as_tool_sees(facts, r.ids, false);
  EXPECT_EQ(outside.pid, pid);
  EXPECT_EQ(outside.generations[0].exec_tid, 503);
  // Zero stands for a child whose id is not known.
  EXPECT_EQ(outside.child->id, 0);
  // Every other scenario has no child.
  check_ground_truth(named("relay/3"), with_images(correct_run(named("relay/3"))),
                     settings(), facts);
  // The same facts held a child a moment ago, so this also shows that the call clears it.
  EXPECT_FALSE(facts.child);
}

TEST(GroundTruth, InAPidNamespaceMistakesNameHostAndOwnIds) {
  struct mistake {
    const char* name;
    std::function<void(run_record&)> make_it;
    const char* named;
  };
  const mistake mistakes[] = {
      {"the wrong thread execs",
       [](auto& r) { replace_line(r, "1.4: exec", "1.2: exec"); },
       "exec line: expected 1.4: exec " QUARN_PROBE " (host 500.503), seen "
       "1.2: exec " QUARN_PROBE " (host 500.501)"},
      {"a worker the subject does not have",
       [](auto& r) { replace_line(r, "1.3: created", "1.7777: created"); },
       "from a new worker thread of 500 (1 in its pid namespace), seen 1.7777: "
       "created (host 500.?)"},
      {"the relay names another worker",
       [](auto& r) { replace_line(r, "random 4", "random 3"); },
       "relay line: expected 1.1: random 4 (host 500.500)"},
      {"the probe on another thread",
       [](auto& r) { replace_line(r, " tid=1 ", " tid=4 "); },
       "probe: tid: expected 500 (1 in its pid namespace) (equal to the pid), "
       "seen 4 (host 503)"},
      {"the probe's tasks read from the host's /proc",
       [](auto& r) { replace_line(r, " tasks=1 ", " tasks=4711 "); },
       "probe: tasks: expected 500 (1 in its pid namespace) alone, seen 4711 "
       "(host ?)"},
      {"the probe's parent inside the namespace",
       [](auto& r) { replace_line(r, "ppid=0", "ppid=1"); },
       "probe: ppid: expected 0 (the subject's parent at start, host 30, "
       "outside its pid namespace), seen 1"},
      {"the readiness signal taken as it comes",
       [](auto& r) {
         // Both fields change: the signal's sender is left as 1, the subject's id in its own
         // namespace, and it must not be accepted for host pid 500.
         r.generations[0].ready_by_line = false;
         r.generations[0].ready_from = 1;
       },
       "readiness: expected from pid 500"},
  };
  const scenario& s = named("relay/3");
  for (const mistake& m : mistakes) {
    // The edit comes after the translation, so the rows above are written in the namespace's ids:
    // "1.4: exec" is worker 503.
    run_record r = in_namespace(correct_run(s));
    m.make_it(r);
    std::string failures = failures_of(s, r);
    EXPECT_NE(failures.find(m.named), std::string::npos)
        << m.name << ":\n" << failures;
  }
}

TEST(GroundTruth, WithToolStatusOwnTheStatusIsNotCompared) {
  run_settings own = settings();
  own.tool_status_own = true;
  const scenario& s = named("relay/3");
  run_record r = correct_run(s);
  // An exit 0 where 42 is expected, which fails in the default mode.
  r.wait_status = 0;
  EXPECT_EQ(failures_of(s, r, own), "");
  // The probe's line must still show the new image ran.
  r.lines.pop_back();
  EXPECT_NE(failures_of(s, r, own).find("probe: its line"), std::string::npos);
}

TEST(GroundTruth, WithToolStatusOwnTheSubjectsDeathBySignalIsSaidWhereSeen) {
  run_settings own = settings();
  own.tool_status_own = true;
  event crash;
  // Only a process_exit event for the subject's pid tells of its end; the copy made below differs
  // in its pid alone and must be passed over.
  crash.kind = event_kind::process_exit;
  crash.pid = pid;
  crash.signal = SIGSEGV;
  crash.where = "events:9";
  event other = crash;
  other.pid = pid + 100;  // a helper of the tool's, not the subject
  struct {
    const char* scenario;
    // Empty where the kit did not reap the subject, in which case the tool's events are the one
    // source left.
    std::optional<int> reaped;  // the wait status the kit reaped, if any
    std::vector<event> events;
    bool passes;       // --tool-status passes instead of own
    int tool_status;   // the tool's wait status
    const char* said;  // "" for no failure
  } cases[] = {
      {"relay/3", SIGSEGV, {}, false, 0,
       "the subject's end: expected exit 42 (the subject's own), seen signal "
       "11 (SIGSEGV), as the kit reaped it, its tool having left it; the "
       "tool's status (exit 0) is its own (--tool-status own)"},
      {"relay/3", std::nullopt, {crash}, false, 0,
       "seen signal 11 (SIGSEGV), as the tool's events report it at events:9"},
      // The kit's own reaping outweighs what the tool says.
      {"relay/3", probe_status << 8, {crash}, false, 0, ""},
      {"relay/3", std::nullopt, {other}, false, 0, ""},
      {"failed/3", SIGABRT, {}, false, 0, ""},  // the end it is to have
      {"relay/3", 3 << 8, {}, false, 0, ""},    // an exit: the probe's says
      // A tool that passes the subject's status on: the status check says
      // it, unless the tool's status is another.
      {"relay/3", SIGSEGV, {crash}, true, SIGSEGV, ""},
      {"relay/3", SIGSEGV, {}, true, 0,
       "signal 11 (SIGSEGV), as the kit reaped it, its tool having left it; "
       "the tool's status (exit 0) is not the subject's"},
  };
  for (const auto& c : cases) {
    const scenario& s = named(c.scenario);
    run_record r = correct_run(s);
    // Two separate statuses: this one is the tool's, the next the subject's own as the kit reaped
    // it.
    r.wait_status = c.tool_status;
    r.subject_status = c.reaped;
    auto found = check_subject_end(s, r, c.passes ? settings() : own, c.events);
    if (*c.said == '\0') {
      EXPECT_FALSE(found) << c.scenario << ": " << found->seen;
      // There is no failure to read in this case, so the text checks below, which look into it,
      // are skipped.
      continue;
    }
    // Ends the test when nothing was found, before the lines below look into an empty optional.
    ASSERT_TRUE(found) << c.scenario << " " << c.said;
    std::string text = found->what + ": expected " + found->expected + ", seen " + found->seen;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
  }
}

TEST(Placeholders, LogAndEventsAnywhereInAnArgument) {
  EXPECT_EQ(expand_placeholders("--log-file={log}", "/t/log", "/t/ev"),
            "--log-file=/t/log");
  // Each occurrence is replaced, side by side or not: "{log}{log}" gives "LL".
  EXPECT_EQ(expand_placeholders("{events}:{log}{log}", "L", "E"), "E:LL");
  // Only the exact names in lower case count; near misses stay as they are, so an argument with
  // other braces reaches the tool unchanged.
  EXPECT_EQ(expand_placeholders("{logs} {event} {LOG}", "L", "E"),
            "{logs} {event} {LOG}");
}

}  // namespace
}  // namespace quarn::kit
