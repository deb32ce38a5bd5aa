// SPDX-License-Identifier: MIT
// The TAP stream, the JUnit file and the Markdown table, read back by real
// consumers: Python's tap parser (python3-tap, with its YAML blocks),
// junitparser and cmark-gfm, GitHub's Markdown renderer.
#include "report.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include "kit_test_support.h"
#include "version.h"

#include <fstream>
#include <sstream>

namespace quarn::kit {
namespace {

using testing::command_output;

// A temporary file removed with the object.
struct temporary {
  std::string path;
  temporary() {
    char pattern[] = "/tmp/quarn-report-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path = pattern;
  }
  ~temporary() { unlink(path.c_str()); }
};

// Three scenarios: one passes, one fails in every run, one in 1 of 3 (with
// text a YAML writer must quote).
std::vector<scenario_result> sample() {
  const std::vector<scenario>& table = all_scenarios();
  std::vector<scenario_result> results(3);
  for (size_t i = 0; i < 3; ++i) results[i].s = &table[i];
  run_record good;
  good.run = 1;
  good.seconds = 0.01;
  results[0].runs = {good};
  run_record bad = good;
  bad.command = {"/usr/bin/gdb", "-ex", "handle SIGINT nostop", "--args",
                 "quarn-exec"};
  bad.failures = {
      {"probe: blocked signals", "2 (the exec'ing thread's mask)", "2,28"},
      {"odd: \"quoted\" \\ text", "a: b", "- [x]\n#y"}};
  bad.kept = "/tmp/keep/main-3-run-1";
  results[1].runs = {bad};
  run_record flaky = bad;
  flaky.run = 2;
  results[2].runs = {good, flaky, good};
  results[2].runs[2].run = 3;
  return results;
}

// True if Debian's Python has MODULES (python3-tap, python3-yaml,
// python3-junitparser); a test that needs one says which it lacks.
bool python_has(const std::string& modules) {
  int status = -1;
  command_output("/usr/bin/python3 -c 'import " + modules + "' 2>/dev/null",
                 &status);
  return status == 0;
}

TEST(Tap, PythonsTapParserReadsTheVerdictsAndTheirYaml) {
  if (!python_has("tap, yaml"))
    GTEST_SKIP() << "no python3-tap or python3-yaml in /usr/bin/python3";
  temporary file;
  {
    std::ofstream out(file.path);
    run_settings settings;
    settings.tool = {"/usr/bin/strace", "-f", "-o", "{log}"};
    settings.verdict_options = {"--adapter", "strace"};
    write_tap(out, sample(), settings);
  }
  // Each test point: its number, ok or not, its description, and from its
  // YAML block the failed runs, the first failure's "seen" and the command
  // that runs it again.
  std::string script =
      "import sys\n"
      "from tap.parser import Parser\n"
      "for line in Parser().parse_file(sys.argv[1]):\n"
      "    if line.category == 'test':\n"
      "        y = line.yaml_block or {}\n"
      "        seen = y['failures'][0]['differed'][-1]['seen'] if 'failures' "
      "in y else ''\n"
      "        print(line.number, line.ok, line.description, "
      "y.get('failed_runs'), y.get('flaky', False),\n"
      "              repr(seen), y.get('reproduce'))\n"
      "    elif line.category in ('plan', 'version'):\n"
      "        print(line.category)\n";
  std::string output =
      command_output("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script +
                     "EOF\n)\" " + file.path + " 2>&1");
  EXPECT_EQ(output,
            "version\n"
            "plan\n"
            "1 True - main/0 0 False '' None\n"
            "2 False - main/3 1 False '- [x]\\n#y' quarn-check --adapter strace "
            "--scenario main/3 -- /usr/bin/strace -f -o '{log}'\n"
            "3 False - worker/3 1 True '- [x]\\n#y' quarn-check --adapter strace "
            "--scenario worker/3 -- /usr/bin/strace -f -o '{log}'\n")
      << output;
}

TEST(Tap, SummaryLinesSayFlakyAndWhatDiffered) {
  std::vector<scenario_result> results = sample();
  EXPECT_EQ(
      summary_line(results[0]).rfind("quarn-check: main/0: ok, 1 run in ", 0),
      0u);
  EXPECT_EQ(summary_line(results[2]),
            "quarn-check: worker/3: FAILED 1 of 3 runs (flaky); run 2: probe: "
            "blocked signals: expected 2 (the "
            "exec'ing thread's mask), seen 2,28 (and 1 more)");
}

TEST(Reports, EveryOneTellsAScenariosTimeFromItsFirstStartToItsLastEnd) {
  // Two runs at once (--jobs 2), 2 s each, the second started 0.5 s after
  // the first: 2.5 s of the scenario, 4 s of runs.
  std::vector<scenario_result> results = sample();
  results.resize(1);
  run_record second = results[0].runs[0];
  results[0].runs[0].started = 100;
  results[0].runs[0].seconds = 2;
  second.run = 2;
  second.started = 100.5;
  second.seconds = 2;
  results[0].runs.push_back(second);
  run_settings settings;
  EXPECT_EQ(summary_line(results[0]), "quarn-check: main/0: ok, 2 runs in 2.5 s");
  std::ostringstream tap;
  write_tap(tap, results, settings);
  EXPECT_NE(tap.str().find("  seconds: 2.5\n  run_seconds: 4\n"), std::string::npos)
      << tap.str();
  temporary json, junit;
  write_json(json.path, settings.tool, settings, results, {});
  write_junit(junit.path, settings, results, {});
  std::string times = command_output(
      "/usr/bin/python3 -c 'import json, sys; s = json.load(open(sys.argv[1]))"
      "[\"scenarios\"][0]; print(s[\"seconds\"], s[\"run_seconds\"])' " +
      json.path + " && grep -o 'time=\"[0-9.]*\"' " + junit.path);
  EXPECT_EQ(times, "2.5 4.0\ntime=\"2.5\"\ntime=\"2.5\"\n") << times;
}

TEST(Junit, JunitparserReadsTheSuite) {
  if (!python_has("junitparser"))
    GTEST_SKIP() << "no python3-junitparser in /usr/bin/python3";
  temporary file;
  run_settings settings;
  settings.tool = {"/usr/bin/strace", "-f"};
  write_junit(file.path, settings, sample(), {});
  std::string script =
      "import sys\n"
      "from junitparser import JUnitXml, Failure\n"
      "for suite in JUnitXml.fromfile(sys.argv[1]):\n"
      "    print(suite.name, suite.tests, suite.failures)\n"
      "    for case in suite:\n"
      "        print(case.name, [r.message for r in case.result if "
      "isinstance(r, Failure)])\n";
  std::string output =
      command_output("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script +
                     "EOF\n)\" " + file.path + " 2>&1");
  EXPECT_EQ(output,
            "quarn-check /usr/bin/strace -f 3 2\n"
            "main/0 []\n"
            "main/3 [\"1 of 1 runs failed; run 1: probe: blocked signals: "
            "expected 2 (the exec'ing thread's mask), "
            "seen 2,28\"]\n"
            "worker/3 [\"1 of 3 runs failed; run 2: probe: blocked signals: "
            "expected 2 (the exec'ing thread's "
            "mask), seen 2,28\"]\n")
      << output;
}

TEST(Markdown, GithubsRendererShowsEveryCellAsItIs) {
  int status = -1;
  command_output("command -v cmark-gfm >/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "no cmark-gfm, GitHub's Markdown renderer";
  // Text that Markdown would take for a cell's end, HTML, emphasis, code,
  // math or a line break: in a reason, a failure and the TOOL's words.
  std::vector<scenario_result> results = sample();
  const expectation known{.glob = "main/3",
                          .reason = "pipes | <tags> *stars* `ticks` $x$ \\ back",
                          .where = "--expect known line 1"};
  results[1].expected = &known;
  results[2].runs[1].failures = {
      {"odd <... resumed> *a* _b_ &amp; | $x$ ~c~ [l](u)", "a: b", "- [x]\n#y"}};
  run_settings settings;
  settings.tool = {"/usr/bin/my|tool", "--ev=`x`", "a\nb"};
  temporary file;
  check_end end;
  end.exit_status = 1;
  write_markdown(file.path, settings, results, end);
  // Each row's cells as cmark-gfm renders them, a <br> as a line break,
  // after the line above the table. --unsafe keeps raw HTML as GitHub's
  // renderer does before its sanitizer (which keeps <br>): escaped text
  // must show no tag of its own.
  std::string script =
      "import sys, subprocess\n"
      "from html.parser import HTMLParser\n"
      "html = subprocess.run(['cmark-gfm', '--unsafe', '-e', 'table', sys.argv[1]],\n"
      "                      capture_output=True, text=True, check=True).stdout\n"
      "class P(HTMLParser):\n"
      "    text, rows, cell = '', [], None\n"
      "    def handle_starttag(self, tag, attrs):\n"
      "        if tag == 'tr': self.rows.append([])\n"
      "        if tag in ('td', 'th'): self.cell = ''\n"
      "        if tag == 'br' and self.cell is not None: self.cell += '\\n'\n"
      "        elif tag == 'br': self.text += '\\n'\n"
      "    def handle_endtag(self, tag):\n"
      "        if tag in ('td', 'th'): self.rows[-1].append(self.cell); self.cell = None\n"
      "    def handle_data(self, data):\n"
      "        if self.cell is not None: self.cell += data\n"
      "        elif not self.rows: self.text += data\n"
      "p = P(convert_charrefs=True)\n"
      "p.feed(html)\n"
      "print(repr(p.text.strip()))\n"
      "for row in p.rows: print(repr(row))\n";
  std::string output = command_output("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + script +
                                      "EOF\n)\" " + file.path + " 2>&1");
  const std::string tool = "'/usr/bin/my|tool' '--ev=`x`' 'a\\nb'";
  EXPECT_EQ(output,
            "\"quarn-check " + std::string(kit_version()) + " under " + tool +
                ": 3 scenarios: 1 pass, 1 fail, 1 known, 0 fixed, 0 skip; exit status 1\"\n"
                "['scenario', 'verdict', 'runs', 'first difference', 'reproduce']\n"
                "['main/0', 'pass', '1', '', '']\n"
                "['main/3', 'known: pipes | <tags> *stars* `ticks` $x$ \\\\ back', "
                "'1 of 1 failed', \"run 1: probe: blocked signals: expected 2 (the exec'ing "
                "thread's mask), seen 2,28 (and 1 more)\", \"quarn-check --scenario main/3 -- " +
                tool + "\"]\n"
                "['worker/3', 'fail (flaky)', '1 of 3 failed', 'run 2: odd <... resumed> *a* "
                "_b_ &amp; | $x$ ~c~ [l](u): expected a: b, seen - [x]\\n#y', \"quarn-check "
                "--scenario worker/3 -- " + tool + "\"]\n")
      << output;
}

}  // namespace
}  // namespace quarn::kit
