// SPDX-License-Identifier: MIT
// Parsing and checking quarn-check's options.
#include "options.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <filesystem>
#include <iostream>

#include "adapters.h"
#include "exit_status.h"
#include "host.h"
#include "version.h"
#include "tool_start.h"

namespace quarn::kit {

namespace {

namespace fs = std::filesystem;

// The folder of quarn-check's own executable.
fs::path own_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error)
    stop(exit_status::kit_broken,
         "cannot read /proc/self/exe: " + error.message());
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

// True if some TOOL-ARG holds PLACEHOLDER.
bool mentions(const std::vector<std::string>& tool, const char* placeholder) {
  for (size_t i = 1; i < tool.size(); ++i)
    if (tool[i].find(placeholder) != std::string::npos) return true;
  return false;
}

// A check that an option's value is a whole number from LOW to HIGH.
CLI::Validator whole_number(long low, long high) {
  const std::string range =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const long value = strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || value < low ||
            value > high)
          return range + ", not " + text;
        return "";
      },
      range);
}

// A check that an option's value is a number of seconds from LOW to HIGH
// ("nan" and "inf" are not).
CLI::Validator seconds(double low, double high) {
  const std::string range = "a number of seconds from " + CLI::detail::to_string(low) +
                            " to " + CLI::detail::to_string(high);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(value) ||
            value < low || value > high)
          return range + ", not " + text;
        return "";
      },
      range);
}

// Ends the kit with a usage error unless the file PATH can be written, so
// that a report that cannot be written is known before the runs, not after
// them. A file it makes to find out goes again: one that a later usage error
// would leave empty would tell another story than the status.
void check_writable_file(const char* option, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    stop(exit_status::usage, std::string(option) + " " + path +
                                 ": cannot write it: " + strerror(errno));
  close(fd);
  if (made) unlink(path.c_str());
}

// Makes the folder PATH if it is not there and ends the kit with a usage
// error unless a run's folder can be made in it.
void check_writable_folder(const char* option, const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error)
    stop(exit_status::usage, std::string(option) + " " + path +
                                 ": cannot make it: " + error.message());
  std::string trial = (fs::path(path) / ".quarn-check-XXXXXX").string();
  if (mkdtemp(trial.data()) == nullptr)
    stop(exit_status::usage, std::string(option) + " " + path +
                                 ": cannot write in it: " + strerror(errno));
  rmdir(trial.c_str());
}

// Ends the kit with a usage error where O names two ready conditions, or a
// ready line that is no regular expression.
void check_ready_condition(const options& o) {
  if (!o.ready_line.empty() && mentions(o.tool, "{ready}"))
    stop(exit_status::usage, "--ready-line and {ready}: give one ready condition");
  if (!o.ready_line.empty()) {
    const std::string why = regex_error_of(o.ready_line);
    if (!why.empty())
      stop(exit_status::usage,
           "--ready-line " + o.ready_line + ": not a regular expression: " + why);
  }
}

// Ends the kit with a usage error where O's observe options cannot work:
// --observe (or --observe-each) needs a TOOL and a ready condition (a
// daemon that watches every process has no subject to attach to, so the
// kit cannot see for itself when it watches), and has no subject's ids to
// give it.
void check_observe(const options& o) {
  const std::string mode = o.observe_each ? "--observe-each" : "--observe";
  if (o.observe && o.observe_each)
    stop(exit_status::usage,
         "--observe and --observe-each: give one way to start the observer");
  if (o.tool.empty()) stop(exit_status::usage, mode + " needs a TOOL");
  if (mentions(o.tool, "{pid}") || mentions(o.tool, "{tid}"))
    stop(exit_status::usage,
         "{pid} and {tid} in TOOL-ARGS need --attach: an observer is started "
         "before any subject");
  if (o.ready_line.empty() && !mentions(o.tool, "{ready}"))
    stop(exit_status::usage,
         mode + " needs a ready condition: --ready-line REGEX or {ready} in "
                "TOOL-ARGS");
  if (o.tool_status == "own")
    stop(exit_status::usage,
         "--tool-status own and " + mode +
             ": the subjects run bare, their own ends are judged");
  check_ready_condition(o);
}

// Ends the kit with a usage error where O's attach options cannot work:
// --attach needs a TOOL with {pid} and judges the subject's own end; a
// ready condition needs --attach, and a ready line a regular expression.
void check_attach(const options& o) {
  if (o.attach && (o.observe || o.observe_each))
    stop(exit_status::usage,
         std::string("--attach and ") + (o.observe ? "--observe" : "--observe-each") +
             ": give one way to start TOOL");
  if (o.observe || o.observe_each) {
    check_observe(o);
    return;
  }
  if (!o.attach) {
    if (!o.ready_line.empty())
      stop(exit_status::usage,
           "--ready-line needs --attach, --observe or --observe-each");
    if (mentions(o.tool, "{ready}") || mentions(o.tool, "{pid}") ||
        mentions(o.tool, "{tid}"))
      stop(exit_status::usage,
           "{pid}, {tid} and {ready} in TOOL-ARGS need --attach");
    return;
  }
  if (o.tool.empty()) stop(exit_status::usage, "--attach needs a TOOL");
  if (!mentions(o.tool, "{pid}"))
    stop(exit_status::usage,
         "--attach needs {pid} in TOOL-ARGS, where the tool is given the "
         "subject's process id to attach to");
  if (o.tool_status == "own")
    stop(exit_status::usage,
         "--tool-status own and --attach: with --attach the subject's own "
         "end is judged, and the tool's must only not be a crash");
  check_ready_condition(o);
}

}  // namespace

options parse_options(int argc, char** argv) {
  options o;
  CLI::App app{
      "quarn-check [OPTIONS] [--] [TOOL [TOOL-ARGS...]]\n"
      "Runs each scenario with quarn-exec under TOOL (or bare) and gives each "
      "a verdict.",
      "quarn-check"};
  app.footer(
      "{log} and {events} in TOOL-ARGS become per-run file paths; with "
      "--attach, {pid} and {tid} the subject's and the signalled thread's "
      "ids, {ready} a file TOOL makes when ready (also with --observe and "
      "--observe-each). See "
      "quarn-check(1).");
  app.add_flag("--list", o.list,
               "List the scenarios' ids and descriptions, and exit");
  app.add_option("--scenario", o.globs,
                 "Run only the scenarios whose ids match GLOB (repeatable)")
      ->type_name("GLOB")
      ->allow_extra_args(false);
  app.add_option("--repeat", o.repeat, "Run each scenario N times")
      ->type_name("N")
      ->check(whole_number(1, 1000000));
  app.add_option("--timeout", o.timeout,
                 "Seconds per run (relay/1000 and chain/50: four times that)")
      ->type_name("S")
      ->check(seconds(0.1, 86400.0));
  app.add_option("--jobs", o.jobs, "Runs in parallel")
      ->type_name("N")
      ->check(whole_number(1, 1024));
  app.add_flag("--load", o.load,
               "A busy loop on every core while the scenarios run");
  app.add_option("--keep", o.keep, "Keep the logs of failing runs in DIR")
      ->type_name("DIR");
  std::vector<std::string> adapters;
  for (const adapter& a : all_adapters()) adapters.emplace_back(a.name);
  app.add_option("--adapter", o.adapter, "How to read what TOOL reported")
      ->check(CLI::IsMember(adapters));
  app.add_option(
         "--tool-status", o.tool_status,
         "Whether TOOL exits with the subject's status (passes) or its own")
      ->check(CLI::IsMember({"passes", "own"}));
  app.add_flag("--attach", o.attach,
               "Start the subject bare, then TOOL with {pid}: it attaches");
  app.add_flag("--observe", o.observe,
               "Start TOOL once before the runs: it watches every process");
  app.add_flag("--observe-each", o.observe_each,
               "Start TOOL for each run, before its subject: it watches every "
               "process");
  app.add_option("--ready-line", o.ready_line,
                 "With --attach or --observe(-each): TOOL is ready at an "
                 "output line matching REGEX")
      ->type_name("REGEX");
  app.add_option("--junit", o.junit, "Write the verdicts as JUnit XML to FILE")
      ->type_name("FILE");
  app.add_option(
         "--json", o.json,
         "Write the verdicts and every run's observations as JSON to FILE")
      ->type_name("FILE");
  app.add_option("--markdown", o.markdown,
                 "Write the verdicts as a Markdown table to FILE")
      ->type_name("FILE");
  CLI::Option* expect =
      app.add_option("--expect", o.expect,
                     "Report the failures FILE names (GLOB REASON lines) as "
                     "known; they keep the status 0")
          ->type_name("FILE");
  app.add_flag("--strict", o.strict,
               "Fail a scenario the --expect file names that passed")
      ->needs(expect);
  app.set_version_flag("--version", std::string("quarn-check ") + kit_version(),
                       "Print the version and exit");
  app.add_option("--subject", o.subject, "The quarn-exec to drive")
      ->type_name("PATH");
  app.add_option("--probe", o.probe, "The quarn-probe it execs")
      ->type_name("PATH");
  app.add_option("--shapes", o.shapes,
                 "The quarn-shapes the shapes' scenarios drive")
      ->type_name("PATH");
  app.prefix_command();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    std::exit(static_cast<int>(exit_status::passed));
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    std::exit(static_cast<int>(exit_status::passed));
  } catch (const CLI::ParseError& error) {
    stop(exit_status::usage, std::string(error.what()) + " (see --help)");
  }
  o.tool = app.remaining();
  // An option quarn-check does not know ends its options as a prefix
  // command would: it is a usage error unless "--" came first.
  if (!o.tool.empty() && o.tool.front() == "--") {
    o.tool.erase(o.tool.begin());
  } else if (!o.tool.empty() && o.tool.front().size() > 1 &&
             o.tool.front()[0] == '-') {
    stop(exit_status::usage,
         "unknown option " + o.tool.front() +
             " (see --help; put -- before a TOOL that begins with -)");
  }
  return o;
}

std::vector<const scenario*> select_scenarios(const options& o) {
  const std::vector<std::string>& globs = o.globs;
  std::vector<const scenario*> chosen;
  for (const std::string& glob : globs) {
    bool any = false;
    for (const scenario& s : all_scenarios())
      any = any || fnmatch(glob.c_str(), s.id.c_str(), 0) == 0;
    if (!any)
      stop(exit_status::usage,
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

run_settings settings_of(const options& o, std::string& cannot_run) {
  run_settings settings;
  // A host that refuses what every run needs runs nothing, so that its
  // reason, not a failed verdict, is what the reports give.
  cannot_run = what_host_refuses();
  settings.subject = o.subject;
  settings.probe = o.probe;
  settings.shapes = o.shapes;
  if (cannot_run.empty()) {
    if (o.subject.empty()) settings.subject = (own_folder() / "quarn-exec").string();
    if (o.probe.empty()) settings.probe = (own_folder() / "quarn-probe").string();
    if (o.shapes.empty()) settings.shapes = (own_folder() / "quarn-shapes").string();
    for (std::string* path :
         {&settings.subject, &settings.probe, &settings.shapes}) {
      if (!executable(*path))
        stop(exit_status::kit_broken,
             "no executable " + *path +
                 " (give --subject, --probe or --shapes)");
      *path = fs::absolute(*path).string();
    }
  }
  settings.timeout_seconds = o.timeout;
  if (o.adapter != "none")
    settings.verdict_options.insert(settings.verdict_options.end(), {"--adapter", o.adapter});
  if (o.tool_status != "passes")
    settings.verdict_options.insert(settings.verdict_options.end(),
                                    {"--tool-status", o.tool_status});
  if (o.timeout != options{}.timeout)
    settings.verdict_options.insert(settings.verdict_options.end(),
                                    {"--timeout", CLI::detail::to_string(o.timeout)});
  if (!o.subject.empty())
    settings.verdict_options.insert(settings.verdict_options.end(), {"--subject", o.subject});
  if (!o.probe.empty())
    settings.verdict_options.insert(settings.verdict_options.end(), {"--probe", o.probe});
  if (!o.shapes.empty())
    settings.verdict_options.insert(settings.verdict_options.end(), {"--shapes", o.shapes});
  settings.tool_status_own = o.tool_status == "own";
  check_attach(o);
  settings.attach = o.attach;
  settings.ready_line = o.ready_line;
  settings.observe = o.observe || o.observe_each;
  settings.observe_each = o.observe_each;
  if (o.attach) settings.verdict_options.push_back("--attach");
  if (o.observe) settings.verdict_options.push_back("--observe");
  if (o.observe_each) settings.verdict_options.push_back("--observe-each");
  if (!o.ready_line.empty())
    settings.verdict_options.insert(settings.verdict_options.end(),
                                    {"--ready-line", o.ready_line});
  settings.keep_dir = o.keep;
  const adapter* reader = adapter_named(o.adapter);
  if (reader->refusal != nullptr)
    stop(exit_status::usage, "--adapter " + o.adapter + ": " + reader->refusal);
  if (reader->read != nullptr) {
    if (o.tool.empty())
      stop(exit_status::usage, "--adapter " + o.adapter + " needs a TOOL");
    // "{log}": where the tool writes its log.
    const std::string placeholder = reader->placeholder;
    if (!mentions(o.tool, reader->placeholder))
      stop(exit_status::usage,
           "--adapter " + o.adapter + " needs " + placeholder +
               " in TOOL-ARGS, where the tool writes its " +
               placeholder.substr(1, placeholder.size() - 2));
    settings.reader = reader;
  }
  // The outputs, before any run.
  if (!o.keep.empty()) check_writable_folder("--keep", o.keep);
  if (!o.json.empty()) check_writable_file("--json", o.json);
  if (!o.junit.empty()) check_writable_file("--junit", o.junit);
  if (!o.markdown.empty()) check_writable_file("--markdown", o.markdown);
  if (!o.tool.empty()) {
    std::string found = find_command(o.tool.front());
    if (found.empty() && cannot_run.empty())
      cannot_run = "TOOL " + o.tool.front() + " not found or not executable" +
                   (o.tool.front().find('/') == std::string::npos ? " in PATH" : "");
    settings.tool = o.tool;
    if (!found.empty()) settings.tool.front() = found;
  }
  return settings;
}

}  // namespace quarn::kit
