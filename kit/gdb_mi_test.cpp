// SPDX-License-Identifier: MIT
// The gdb/MI adapter on real logs of gdb 13 -i mi running quarn-exec, each
// with the subject as its own master, and the events checks judging them.
#include "gdb_mi.h"

#include <gtest/gtest.h>

#include <string.h>

#include <fstream>
#include <sstream>

#include "adapters.h"
#include "events_check.h"
#include "kit_test_support.h"

namespace quarn::kit {
namespace {

using testing::attached_log;
using testing::event_sequence;

std::string fixture_path(const char* name) {
  return std::string(QUARN_KIT_FIXTURES) + "/" + name;
}

std::string fixture_text(const char* name) {
  std::ifstream file(fixture_path(name));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(GdbMiLog, RecordsBecomeTheKernelsEvents) {
  // The start from -list-thread-groups' executable, the clones' and ends'
  // kernel ids from the console lines after =thread-created and before
  // =thread-exited (the silent =thread-exited of the thread that exec'd,
  // and of the main thread at the end, are no thread's end), the exit code
  // in octal (052 is 42), the abort's signal from *stopped after the
  // group's exit, and a catchpoint's exec once, not twice.
  struct row {
    const char* log;
    const char* sequence;
  };
  const row rows[] = {
      {"gdb-mi-relay-3.log",
       "exec 17031 17031 former 17031 /usr/bin/quarn-exec\n"
       "clone 17031 17234\n"
       "clone 17031 17240\n"
       "clone 17031 17246\n"
       "thread_exit 17031 17240\n"
       "thread_exit 17031 17234\n"
       "exec 17031 17031 former 0 /usr/bin/quarn-probe\n"
       "process_exit 17031 0 status 42\n"},
      {"gdb-mi-failed-3.log",
       "exec 18884 18884 former 18884 /usr/bin/quarn-exec\n"
       "clone 18884 19054\n"
       "clone 18884 19055\n"
       "clone 18884 19057\n"
       "thread_exit 18884 19057\n"
       "thread_exit 18884 19055\n"
       "thread_exit 18884 19054\n"
       "process_exit 18884 0 signal 6\n"},
      // gdb names the file it loads, not the path execve was given.
      {"gdb-mi-memfd-3.log",
       "exec 19248 19248 former 19248 /usr/bin/quarn-exec\n"
       "clone 19248 19370\n"
       "clone 19248 19371\n"
       "clone 19248 19372\n"
       "thread_exit 19248 19370\n"
       "thread_exit 19248 19371\n"
       "exec 19248 19248 former 0 /memfd:quarn-probe (deleted)\n"
       "process_exit 19248 0 status 42\n"},
      // `catch exec`: the console line and the *stopped of the same exec.
      {"gdb-mi-catch-exec.log",
       "exec 403 403 former 0 /usr/bin/true\n"
       "process_exit 403 0 status 0\n"},
  };
  for (const row& r : rows)
    EXPECT_EQ(event_sequence(read_gdb_mi_log(fixture_path(r.log))), r.sequence)
        << r.log;
}

TEST(GdbMiLog, AnAttachHasNoStartAndNoCloneOfTheThreadsFound) {
  // Under load gdb may see the main thread end first and announce it, then
  // add the process's thread again ("[New LWP P]", "[New process P]"):
  // neither is a thread's event, the process's end is its process_exit.
  const attached_log rows[] = {
      {"gdb-mi-relay-3-attached.log", 19536, {19536, 19537, 19538, 19539},
       "thread_exit 19536 19538\n"
       "thread_exit 19536 19537\n"
       "exec 19536 19536 former 0 /usr/bin/quarn-probe\n"
       "process_exit 19536 0 status 42\n"},
      {"gdb-mi-worker-3-attached-loaded.log", 23243,
       {23243, 23247, 23248, 23250},
       "thread_exit 23243 23250\n"
       "thread_exit 23243 23248\n"
       "exec 23243 23243 former 0 /usr/bin/quarn-probe\n"
       "process_exit 23243 0 status 42\n"},
      {"gdb-mi-failed-3-attached-loaded.log", 23484,
       {23484, 23486, 23488, 23490},
       "thread_exit 23484 23490\n"
       "thread_exit 23484 23486\n"
       "thread_exit 23484 23488\n"
       "process_exit 23484 0 signal 6\n"},
  };
  for (const attached_log& r : rows)
    EXPECT_EQ(event_sequence(read_attached_gdb_mi_log(fixture_path(r.log),
                                                       r.pid, r.threads)),
              r.sequence)
        << r.log;
}

TEST(GdbMiLog, TheProcesssOwnThreadIsNeitherANewThreadNorAThreadsEnd) {
  // gdb-mi-worker-3-attached-loaded.log's records, as a log of gdb
  // starting the program would hold them: the main thread's end announced
  // before a worker's exec, then the process's thread added again.
  EXPECT_EQ(event_sequence(parse_gdb_mi_log(
                "=thread-group-started,id=\"i1\",pid=\"23243\"\n"
                "=thread-created,id=\"1\",group-id=\"i1\"\n"
                "=thread-created,id=\"2\",group-id=\"i1\"\n"
                "~\"[New LWP 23247]\\n\"\n"
                "~\"[Thread 0x7fc9bbba5740 (LWP 23243) exited]\\n\"\n"
                "=thread-exited,id=\"1\",group-id=\"i1\"\n"
                "=thread-created,id=\"5\",group-id=\"i1\"\n"
                "~\"[New LWP 23243]\\n\"\n"
                "=thread-exited,id=\"2\",group-id=\"i1\"\n"
                "~\"process 23243 is executing new program: /usr/bin/quarn-probe\\n\"\n"
                "=thread-group-exited,id=\"i1\",exit-code=\"052\"\n",
                "log")),
            "clone 23243 23247\n"
            "exec 23243 23243 former 0 /usr/bin/quarn-probe\n"
            "process_exit 23243 0 status 42\n");
}

// The kit's own observations of the run of gdb-mi-relay-3.log.
run_facts relay_facts() {
  run_facts facts;
  facts.pid = 17031;
  facts.start_path = "/usr/bin/quarn-exec";
  facts.generations.push_back(
      {{17234, 17240, 17246}, 17246, "/usr/bin/quarn-probe", false});
  facts.end = {false, 42};
  return facts;
}

// The failures of checking TEXT, read as gdb-mi reads it, against FACTS.
std::string failures_of(const std::string& text, const run_facts& facts) {
  const adapter* gdb_mi = adapter_named("gdb-mi");
  if (gdb_mi == nullptr) return "no gdb-mi adapter";
  event_list list = parse_gdb_mi_log(text, "log");
  std::string said;
  for (const std::string& error : list.errors) said += error + "\n";
  for (const failure& f : check_report(list.events, facts, gdb_mi->reports).failures)
    said += f.what + ": expected " + f.expected + ", seen " + f.seen + "\n";
  return said;
}

TEST(GdbMiLog, TheEventsChecksJudgeItAndNameEachMistake) {
  const std::string log = fixture_text("gdb-mi-relay-3.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(failures_of(log, relay_facts()), "");
  // The former thread is not checked: gdb cannot say it.
  report_checks checks = check_report(parse_gdb_mi_log(log, "log").events,
                                      relay_facts(),
                                      adapter_named("gdb-mi")->reports);
  ASSERT_EQ(checks.not_made.size(), 1u);
  EXPECT_EQ(checks.not_made[0].check, "former_tid");

  struct mistake {
    const char* name;
    const char* right;  // a line of the fixture
    const char* wrong;  // what a tool that makes the mistake writes instead
    const char* named;  // a text the failures must hold
  };
  const mistake mistakes[] = {
      {"the exec is put on the worker that called it",
       "process 17031 is executing", "process 17246 is executing",
       "the exec of image 1: expected pid and tid 17031 (the process id), "
       "seen exec pid 17246 tid 17246"},
      {"the exit code is off by one", "exit-code=\"052\"",
       "exit-code=\"053\"",
       "process_exit: expected exit 42, seen process_exit pid 17031 (exit 43)"},
      {"a worker's end is not announced",
       "~\"[Thread 0x7ffff7fbf6c0 (LWP 17234) exited]\\n\"\n", "",
       "thread_exit of worker 17234"},
      {"a clone's kernel id is not given",
       "~\"[New Thread 0x7ffff7fba6c0 (LWP 17240)]\\n\"\n", "",
       "clone of worker 17240"},
  };
  for (const mistake& m : mistakes) {
    std::string wrong = log;
    size_t at = wrong.find(m.right);
    ASSERT_NE(at, std::string::npos) << m.name;
    wrong.replace(at, strlen(m.right), m.wrong);
    std::string said = failures_of(wrong, relay_facts());
    EXPECT_NE(said.find(m.named), std::string::npos)
        << m.name << ": " << said;
  }
}

TEST(GdbMiLog, UnusableLogsAreErrorsNamingTheFile) {
  EXPECT_EQ(event_sequence(parse_gdb_mi_log("", "log")),
            "error log: empty, no gdb/MI record\n");
  EXPECT_EQ(event_sequence(parse_gdb_mi_log(
                "=thread-group-started,id=\"i1\",pid=\"5\"\n"
                "Reading symbols from quarn-exec...\n"
                "*stopped,reason=\"exited\",exit-code=\"0\n",
                "log")),
            "error log:2: not a gdb/MI record: Reading symbols from "
            "quarn-exec...\n"
            "error log:3: not a gdb/MI record: "
            "*stopped,reason=\"exited\",exit-code=\"0\n");
  event_list missing = read_gdb_mi_log("/nonexistent/gdb.log");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("/nonexistent/gdb.log: missing"),
            std::string::npos);
}

TEST(GdbMiLog, CStringsAreUnescaped) {
  // A path with a quote, a backslash and an octal escape, as gdb writes it.
  EXPECT_EQ(event_sequence(parse_gdb_mi_log(
                "~\"process 7 is executing new program: /tmp/a\\\"b\\\\c\\303\\251\\n\"\n",
                "log")),
            "exec 7 7 former 0 /tmp/a\"b\\c\xc3\xa9\n");
}

}  // namespace
}  // namespace quarn::kit
