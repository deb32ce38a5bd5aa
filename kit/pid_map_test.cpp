// SPDX-License-Identifier: MIT
// A subject's ids mapped between its own pid namespace and the host's: the
// map built from NSpid lists, and found on a live subject under unshare.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "pid_map.h"
#include "proc.h"
#include "spawn.h"
#include "trace_lines.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(PidMap, OutsideANamespaceEveryIdIsItsOwn) {
  const pid_map ids(std::vector<pid_t>{4711});
  EXPECT_FALSE(ids.separate());
  for (pid_t id : {4711, 4712, 1}) {
    EXPECT_EQ(ids.host(id), id);
    EXPECT_EQ(ids.line_id(id), id);
  }
  EXPECT_EQ(ids.shown(4711), "4711");
  EXPECT_EQ(ids.shown(trace_line{4711, 4712, "created"}), "4711.4712: created");
  EXPECT_EQ(ids.shown_written(1), "1");
  const pid_map none;
  EXPECT_FALSE(none.separate());
  EXPECT_EQ(none.host(9), 9);
}

// A subject in a namespace of its own: host id first in each NSpid list.
struct mapped {
  const char* name;
  std::vector<pid_t> subject;                // its NSpid list
  std::vector<std::vector<pid_t>> others;    // its threads', its parent's
  std::vector<std::pair<pid_t, pid_t>> ids;  // line id -> host id, both ways
  std::vector<pid_t> host_outside;  // host ids with no id in its namespace
  std::vector<pid_t> line_unknown;  // line ids the map does not know
};

const mapped cases[] = {
    {"init of its namespace (unshare -f -p)",
     {4711, 1},
     {{4711, 1}, {4712, 2}, {4713, 3}, {4700}},
     {{1, 4711}, {2, 4712}, {3, 4713}},
     {4700},
     {4, 4700}},
    {"second of its namespace, below its init (bubblewrap)",
     {4711, 2},
     {{4711, 2}, {4712, 3}, {4705, 1}},
     {{2, 4711}, {3, 4712}, {1, 4705}},
     {4690},
     {4}},
    {"two namespaces deep: the innermost id is the line's",
     {4711, 30, 1},
     {{4712, 31, 2}, {4700, 29}},
     {{1, 4711}, {2, 4712}},
     {4700},
     {29, 30}},
};

TEST(PidMap, InANamespaceLineIdsMapToHostIdsAndBack) {
  for (const mapped& c : cases) {
    SCOPED_TRACE(c.name);
    pid_map ids(c.subject);
    for (const std::vector<pid_t>& other : c.others) ids.add(other);
    EXPECT_TRUE(ids.separate());
    EXPECT_EQ(ids.host_pid(), c.subject.front());
    for (const auto& [line, host] : c.ids) {
      EXPECT_EQ(ids.host(line), host) << line;
      EXPECT_EQ(ids.line_id(host), line) << host;
    }
    for (pid_t host : c.host_outside) {
      EXPECT_EQ(ids.line_id(host), 0) << host;
      EXPECT_EQ(ids.shown(host),
                std::to_string(host) + " (no id in its pid namespace)");
    }
    for (pid_t line : c.line_unknown) EXPECT_EQ(ids.host(line), 0) << line;
  }
}

TEST(PidMap, MessagesNameHostIdsAndTheLinesOwn) {
  pid_map ids(std::vector<pid_t>{4711, 1});
  ids.add({4712, 2});
  EXPECT_EQ(ids.shown(4711), "4711 (1 in its pid namespace)");
  EXPECT_EQ(ids.shown(4712), "4712 (2 in its pid namespace)");
  EXPECT_EQ(ids.shown_written(2), "2 (host 4712)");
  EXPECT_EQ(ids.shown_written(5), "5 (host ?)");
  // A line as the subject wrote it, then the threads it really is.
  EXPECT_EQ(ids.shown(trace_line{1, 2, "exec /bin/x"}),
            "1.2: exec /bin/x (host 4711.4712)");
  EXPECT_EQ(ids.shown(trace_line{1, 9, "created"}),
            "1.9: created (host 4711.?)");
  // The line the subject writes from host ids, and back.
  const trace_line line = ids.written(4711, 4712, "random 2");
  EXPECT_EQ(ids.shown(line), "1.2: random 2 (host 4711.4712)");
  const trace_line host = ids.to_host(line);
  EXPECT_EQ(host.pid, 4711);
  EXPECT_EQ(host.tid, 4712);
  EXPECT_EQ(host.message, "random 2");
}

// quarn-exec with 2 workers under PREFIX, read up to its start-up's end:
// the process started and its trace lines.
struct started {
  subject tool;
  trace_reader lines;
  std::string error;
};
started start_under(const std::vector<std::string>& prefix,
                    const start_options& options = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {QUARN_EXEC, "-c", "2", "/bin/true"});
  started s{spawn(argv.front(), argv, options), {}, {}};
  const deadline until = after(60'000ms);
  bool done = false;
  while (!done)
    if (auto line = s.tool.read_line(until))
      done = s.lines.take(*line);
    else
      break;
  if (!done) s.error = s.tool.read_error(after(10'000ms));
  return s;
}

TEST(PidMap, FoundOnTheToolsDescendantThatWroteTheLines) {
  // unshare kills the subject when it ends itself (the test's subject
  // object kills unshare at the test's end).
  started s = start_under(
      {"/usr/bin/unshare", "-f", "-p", "--mount-proc", "--kill-child"});
  if (s.lines.pid() == 0)
    GTEST_SKIP() << "unshare cannot make a pid namespace here: " << s.error;
  EXPECT_EQ(s.lines.pid(), 1);
  auto ids = pid_map::find(s.lines.pid(), s.tool.pid());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->separate());
  // The subject the tool started, not the host's own process 1.
  EXPECT_NE(ids->host_pid(), 1);
  EXPECT_TRUE(descends_from(ids->host_pid(), s.tool.pid()));
  EXPECT_EQ(ids->host(1), ids->host_pid());
  const std::vector<pid_t> tasks = task_ids(ids->host_pid());
  const std::vector<pid_t> workers = s.lines.workers();
  ASSERT_EQ(workers.size(), 2u);
  ASSERT_EQ(tasks.size(), 3u);
  for (pid_t worker : workers) {
    const pid_t host = ids->host(worker);
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), host), tasks.end())
        << worker << " -> " << host;
    EXPECT_EQ(ids->line_id(host), worker);
  }
  // Its parent, unshare, is outside its namespace.
  ids->read_process(s.tool.pid());
  EXPECT_EQ(ids->line_id(s.tool.pid()), 0);
  EXPECT_EQ(name_of(ids->host_pid()),
            std::to_string(ids->host_pid()) +
                " (quarn-exec, 1 in its pid namespace)");
  (void)kill(ids->host_pid(), SIGKILL);
}

TEST(PidMap, InNestedNamespacesTheSubjectIsTheDeepest) {
  // unshare is the first process of a namespace of its own and makes
  // another for the subject: both are 1 where they are.
  start_options nested;
  nested.shared_memory = true;
  nested.own_pid_namespace = true;
  started s = start_under(
      {"/usr/bin/unshare", "-f", "-p", "--mount-proc", "--kill-child"}, nested);
  if (s.lines.pid() == 0)
    GTEST_SKIP() << "no nested pid namespaces here: " << s.error;
  ASSERT_EQ(s.lines.pid(), 1);
  EXPECT_EQ(namespace_ids(s.tool.pid()).back(), 1);
  auto ids = pid_map::find(s.lines.pid(), s.tool.pid());
  ASSERT_TRUE(ids);
  EXPECT_NE(ids->host_pid(), s.tool.pid());
  EXPECT_EQ(namespace_ids(ids->host_pid()).size(), 3u);
  EXPECT_EQ(name_of(ids->host_pid()),
            std::to_string(ids->host_pid()) +
                " (quarn-exec, 1 in its pid namespace)");
  (void)kill(ids->host_pid(), SIGKILL);
}

TEST(PidMap, FoundAsItselfWithoutANamespace) {
  started s = start_under({});
  ASSERT_EQ(s.lines.pid(), s.tool.pid()) << s.error;
  auto ids = pid_map::find(s.lines.pid(), s.tool.pid());
  ASSERT_TRUE(ids);
  EXPECT_FALSE(ids->separate());
  EXPECT_EQ(ids->host_pid(), s.tool.pid());
  for (pid_t worker : s.lines.workers()) EXPECT_EQ(ids->host(worker), worker);
  // No process of the tool has the lines' id: nothing is found.
  EXPECT_FALSE(pid_map::find(1, s.tool.pid()));
}

}  // namespace
}  // namespace quarn
