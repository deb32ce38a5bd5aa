// SPDX-License-Identifier: MIT
// quarn-bench: plays the master for two or more subject binaries (sides) and
// compares what they cost in interleaved rounds.
//
//   quarn-bench [--counts LIST] [--pairs N] [--warmup N] [--short]
//               [--names A,B[,C...]] [--tsv FILE] [--env-a NAME=VALUE]
//               [--calls N] SUBJECT REFERENCE [MORE...]
//   quarn-bench --fit FILE
//   quarn-bench --bend C1,C2,C3 [--pairs N] [--warmup N] [--names A,B]
//               SUBJECT REFERENCE
//
// For each COUNT, each run measures three figures of one subject:
//   ready  from just before the spawn to its readiness signal;
//   exec   from the SIGUSR1 (SIGINT when COUNT is 0) to the readiness signal
//          of the re-executed image, which is the same binary with -c 0;
//   rss    VmRSS of the subject at its first readiness.
// Runs come in rounds, each side once, forwards then backwards (A B, B A
// for two sides; A B C, C B A for three), so that drift in the machine's load
// hits every side alike; the summary gives each side's median and, for every
// two sides, the median of the per-round ratios of the earlier to the later,
// with their quartiles and a 95% interval. With --calls N it also counts the
// system calls of N whole runs of each side under perf (counted, not timed).
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "master.h"
#include "stats.h"

namespace {

using ms = std::chrono::duration<double, std::milli>;

// What one run of one subject measured.
struct measurement {
  double ready_ms;
  double exec_ms;
  double rss_kb;
};

// The samples of one side at one COUNT, one entry per recorded pair.
struct samples {
  std::vector<double> ready, exec, rss;
  void add(const measurement& m) {
    ready.push_back(m.ready_ms);
    exec.push_back(m.exec_ms);
    rss.push_back(m.rss_kb);
  }
};

// The driver's settings from its command line.
struct options {
  std::vector<long> counts{1};
  int pairs = 31;
  int warmup = 3;
  std::vector<std::string> names;  // one per side
  std::string tsv;    // empty: no table rows
  std::string env_a;  // NAME=VALUE for the first side's environment only
  std::vector<std::string> sides;  // the binaries, SUBJECT first
  int calls = 0;    // whole runs per side and COUNT counted under perf
  std::string fit;  // non-empty: fit the rows of this file instead
  std::vector<long> bend;  // three COUNTs: measure the bend instead
};

// How long any one wait may take: generous, since the machine is shared, and
// growing with the number of threads to create or to end at the exec.
quarn::deadline deadline_for(long count) {
  return quarn::after(std::chrono::milliseconds(20'000 + 3 * count));
}

// The argument vector: COUNT workers, readiness to us, and on the exec the
// same binary again with no workers, so that its readiness ends the exec.
std::vector<std::string> subject_argv(const std::string& path, long count) {
  const quarn::image_options image{.master = quarn::own_tid(),
                                   .signal = quarn::readiness_signal(),
                                   .workers = static_cast<int>(count)};
  std::vector<std::string> argv{path};
  for (const std::string& arg : quarn::image_arguments(image)) argv.push_back(arg);
  argv.push_back(path);
  for (const std::string& arg : quarn::image_arguments({image.master, image.signal, 0}))
    argv.push_back(arg);
  argv.push_back("/bin/true");
  return argv;
}

// A started subject whose output a second thread drains while the master
// waits, so that thousands of trace lines never fill the terminal and stall
// it. Ending the session kills the subject, reaps it and joins the drain.
class session {
 public:
  // ENV, when not empty, is a NAME=VALUE put into the subject's environment
  // only (in the child, before its exec).
  session(const std::string& path, long count, const std::string& env)
      : session(subject_argv(path, count), count, env) {}
  // ARGV started as it is (ARGV[0] the file): a subject under a wrapper.
  session(const std::vector<std::string>& argv, long count, const std::string& env)
      : until_(deadline_for(count)),
        subject_(quarn::spawn(argv[0], argv, child_setup(env))),
        drain_([this] { drain(); }) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() { finish(); }

  // The hook that puts ENV into the child's environment; none for "". The
  // driver has no other thread while it spawns, so the child may allocate.
  static std::function<void()> child_setup(const std::string& env) {
    if (env.empty()) return {};
    return [env] {
      if (putenv(const_cast<char*>(env.c_str())) != 0) _exit(125);
    };
  }

  quarn::subject& subject() { return subject_; }
  quarn::deadline until() const { return until_; }

  // Kills the subject (it waits for ever otherwise), reaps it and joins the
  // drain, which ends with the output. Idempotent, and called from the
  // destructor, so it reports nothing: the kill can only fail for a process
  // already gone (ours and unreaped, its id cannot have been reused), and
  // should the reaping fail or time out, the drain still ends at its own
  // deadline.
  void finish() {
    if (!drain_.joinable()) return;
    (void)::kill(subject_.pid(), SIGKILL);
    try {
      (void)subject_.wait_exit(quarn::after(std::chrono::seconds(20)));
    } catch (const std::exception&) {
      // waitpid failed: the subject's destructor tries once more.
    }
    drain_.join();
  }

  // The trace lines, once finished; the drain's failure, if it had one.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& drain_error() const { return drain_error_; }

 private:
  // The drain thread: every line up to the end of the output or the deadline.
  void drain() {
    try {
      lines_ = subject_.read_lines(until_);
    } catch (const std::exception& error) {
      drain_error_ = error.what();
    }
  }

  quarn::deadline until_;
  quarn::subject subject_;
  std::vector<std::string> lines_;
  std::string drain_error_;
  std::thread drain_;  // last: it starts once everything it uses exists
};

// Counts the trace lines whose message is exactly TEXT, so that the run can
// be checked against what it must have said.
long count_messages(const std::vector<std::string>& lines, const std::string& text) {
  long found = 0;
  for (const std::string& line : lines) {
    auto parsed = quarn::parse_trace_line(line);
    if (parsed && parsed->message == text) ++found;
  }
  return found;
}

// Checks what a tracing subject wrote: COUNT workers created, one exec, and
// the re-executed image's configuration. A subject that writes nothing (the
// process floor) is checked by its two readiness signals alone.
void check_trace(const session& run, const std::string& path, long count) {
  if (!run.drain_error().empty())
    throw std::runtime_error("reading the output: " + run.drain_error());
  if (run.lines().empty()) return;
  long created = count_messages(run.lines(), "created");
  long execs = count_messages(run.lines(), "exec " + path);
  long second = count_messages(run.lines(), "nr_threads = 0");
  long expected_second = count == 0 ? 2 : 1;  // the first image says it too
  if (created != count || execs != 1 || second != expected_second)
    throw std::runtime_error(
        "unexpected trace: " + std::to_string(created) + " created, " +
        std::to_string(execs) + " exec, " + std::to_string(second) +
        " \"nr_threads = 0\" lines");
}

// Waits for the subject's readiness signal until the session's deadline, but
// gives up as soon as the subject has ended without sending it, so that a
// subject that fails costs a moment instead of the whole deadline. The
// subject is left unreaped for the session to reap.
bool wait_ready(session& run) { return run.subject().wait_ready(run.until()); }

// Throws with the subject's standard error once it has been ended.
[[noreturn]] void fail_run(session& run, const std::string& what) {
  run.finish();
  std::string error = run.subject().read_error(quarn::after(std::chrono::seconds(1)));
  throw std::runtime_error(what + (error.empty() ? "" : ": " + error));
}

// One run of the binary at PATH with COUNT workers, ENV (if any) added to its
// environment: the three figures.
measurement measure(const std::string& path, long count, const std::string& env) {
  auto started = quarn::clock::now();
  session run(path, count, env);
  if (!wait_ready(run))
    fail_run(run, path + " sent no readiness signal");
  auto ready = quarn::clock::now();

  long rss = quarn::status_kb(run.subject().pid(), "VmRSS");
  if (rss < 0) fail_run(run, path + " has no VmRSS");

  auto exec_sent = quarn::clock::now();
  run.subject().signal_process(count > 0 ? SIGUSR1 : SIGINT);
  if (!wait_ready(run))
    fail_run(run, path + " did not come back ready from its exec");
  auto exec_done = quarn::clock::now();

  run.finish();
  check_trace(run, path, count);
  return {ms(ready - started).count(), ms(exec_done - exec_sent).count(),
          static_cast<double>(rss)};
}

// The only child of process PARENT, from /proc (a wrapper's workload), or 0
// if it has none yet.
pid_t child_of(pid_t parent) {
  std::vector<pid_t> children = quarn::children_of(parent);
  return children.empty() ? 0 : children.front();
}

// Waits for the readiness signal of process SENDER, the child of the
// session's wrapper, until the session's deadline or the wrapper's end.
bool wait_ready_from(session& run, pid_t sender) {
  return quarn::wait_readiness(sender, run.subject().pidfd(), run.until()).has_value();
}

// The number perf stat -x, wrote for its one event into FILE.
long counted_in(const std::string& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    char* end = nullptr;
    long value = std::strtol(line.c_str(), &end, 10);
    if (end != line.c_str() && *end == ',') return value;
  }
  throw std::runtime_error("perf counted no system calls in " + file);
}

// The system calls of one whole run of PATH with COUNT workers, counted by
// perf (every entry to the kernel of every thread, from the exec of PATH to
// the exit of /bin/true at the end, exits included): readiness, the relay
// (SIGINT for COUNT 0), the exec, the second image's readiness and its exec
// into /bin/true.
long count_calls(const std::string& path, long count, const std::string& env) {
  char file[] = "/tmp/quarn-bench-calls-XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  ::close(fd);
  std::vector<std::string> argv{"/usr/bin/perf", "stat", "-x", ",", "-e",
                                "raw_syscalls:sys_enter", "-o", file, "--"};
  for (const std::string& arg : subject_argv(path, count)) argv.push_back(arg);
  session run(argv, count, env);
  pid_t child = 0;
  while (child == 0 && quarn::clock::now() < run.until()) {
    child = child_of(run.subject().pid());
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool done = child != 0 && wait_ready_from(run, child);
  done = done && ::kill(child, count > 0 ? SIGUSR1 : SIGINT) == 0 &&
         wait_ready_from(run, child) && ::kill(child, SIGINT) == 0;
  std::optional<int> status;
  if (done) status = run.subject().wait_exit(run.until());
  if (!done && child > 0) (void)::kill(child, SIGKILL);
  run.finish();
  long calls = -1;
  std::string error;
  try {
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) calls = counted_in(file);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  (void)::unlink(file);
  if (calls < 0)
    throw std::runtime_error(path + " under perf stat did not run to its end" +
                             (error.empty() ? "" : ": " + error));
  return calls;
}

// The figures of one side's samples against the other's, for one figure.
struct comparison {
  double median_a, median_b, ratio, ratio_q1, ratio_q3, ci_lo, ci_hi;
};

// Summarises the paired samples A and B of one figure.
comparison compare(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r = bench::ratios(a, b);
  auto [lo, hi] = bench::median_ci(r, 0.95);
  return {bench::median(a), bench::median(b), bench::median(r),
          bench::quantile(r, 0.25), bench::quantile(r, 0.75), lo, hi};
}

// Prints one figure's line of the human-readable summary. Below six pairs
// no interval reaches 95%, and what is shown is the whole range of ratios.
void print_figure(const char* figure, const char* unit, const comparison& c,
                  int pairs) {
  std::printf("  %-6s %12.3f %12.3f %-3s  ratio %.3f  quartiles [%.3f, %.3f]"
              "  %s [%.3f, %.3f]\n",
              figure, c.median_a, c.median_b, unit, c.ratio, c.ratio_q1,
              c.ratio_q3, pairs >= 6 ? "95%" : "range", c.ci_lo, c.ci_hi);
}

// Appends one figure's columns to a table row.
void append_columns(std::ostream& row, const comparison& c) {
  row << '\t' << c.median_a << '\t' << c.median_b << '\t' << c.ratio << '\t'
      << c.ratio_q1 << '\t' << c.ratio_q3 << '\t' << c.ci_lo << '\t' << c.ci_hi;
}

// Appends the row of sides A and B at one COUNT to the table file, with a
// header when the file is new, so that a script can plot and tabulate
// several runs. CALLS_A and CALLS_B are the median system calls of a whole
// run, -1 where they were not counted.
void append_row(const options& o, long count, std::size_t a, std::size_t b,
                const comparison& ready, const comparison& exec, const comparison& rss,
                double calls_a, double calls_b) {
  bool fresh = !std::ifstream(o.tsv).good();
  std::ofstream out(o.tsv, std::ios::app);
  if (!out) throw std::runtime_error("cannot append to " + o.tsv);
  if (fresh) {
    out << "#count\tpairs\ta\tb";
    for (const char* f : {"ready", "exec", "rss"})
      for (const char* c : {"a", "b", "ratio", "q1", "q3", "lo", "hi"})
        out << '\t' << f << '_' << c;
    out << "\tcalls_a\tcalls_b\n";
  }
  out << count << '\t' << o.pairs << '\t' << o.names[a] << '\t' << o.names[b];
  append_columns(out, ready);
  append_columns(out, exec);
  append_columns(out, rss);
  out << '\t' << calls_a << '\t' << calls_b << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write " + o.tsv);
}

// The order of the sides in round I: forwards in even rounds, backwards in
// odd ones, so that each side runs as often early as late.
std::vector<std::size_t> round_order(std::size_t sides, int i) {
  std::vector<std::size_t> order(sides);
  for (std::size_t s = 0; s < sides; ++s) order[s] = i % 2 == 0 ? s : sides - 1 - s;
  return order;
}

// The median system calls of O.calls whole runs of side SIDE at COUNT, or -1
// when none are to be counted.
double median_calls(const options& o, std::size_t side, long count) {
  if (o.calls == 0) return -1;
  std::vector<double> calls;
  for (int run = 0; run < o.calls; ++run)
    calls.push_back(static_cast<double>(
        count_calls(o.sides[side], count, side == 0 ? o.env_a : "")));
  return bench::median(calls);
}

// Measures one COUNT in interleaved rounds and reports every two sides.
void run_count(const options& o, long count) {
  const std::size_t n = o.sides.size();
  std::vector<samples> side(n);
  for (int i = 0; i < o.warmup + o.pairs; ++i) {
    std::vector<std::pair<std::size_t, measurement>> round;
    for (std::size_t s : round_order(n, i))
      round.emplace_back(s, measure(o.sides[s], count, s == 0 ? o.env_a : ""));
    if (i < o.warmup) continue;
    for (const auto& [s, m] : round) side[s].add(m);
  }
  std::vector<double> calls(n);
  for (std::size_t s = 0; s < n; ++s) calls[s] = median_calls(o, s, count);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      comparison ready = compare(side[a].ready, side[b].ready);
      comparison exec = compare(side[a].exec, side[b].exec);
      comparison rss = compare(side[a].rss, side[b].rss);
      std::printf("COUNT %ld, %d rounds after %d warm-up: medians %s, %s; ratio %s / %s\n",
                  count, o.pairs, o.warmup, o.names[a].c_str(), o.names[b].c_str(),
                  o.names[a].c_str(), o.names[b].c_str());
      print_figure("ready", "ms", ready, o.pairs);
      print_figure("exec", "ms", exec, o.pairs);
      print_figure("rss", "kB", rss, o.pairs);
      if (o.calls > 0)
        std::printf("  calls  %12.0f %12.0f     median of %d whole runs under perf\n",
                    calls[a], calls[b], o.calls);
      if (!o.tsv.empty()) append_row(o, count, a, b, ready, exec, rss, calls[a], calls[b]);
    }
  }
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write the summary");
}

// One side's medians at one COUNT, read back from a table.
struct point {
  double count, ready, exec, rss;
};

// Each side of a table and its medians, in the order the sides first appear.
struct side_points {
  std::string name;
  std::vector<point> points;
};

// Reads the rows of a table written by append_row. A side that is in several
// rows at one COUNT (one row for each other side) has the same medians in
// each, and is taken once.
std::vector<side_points> read_sides(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<side_points> sides;
  auto add = [&sides](const std::string& name, point p) {
    auto found = std::find_if(sides.begin(), sides.end(),
                              [&](const side_points& s) { return s.name == name; });
    if (found == sides.end()) found = sides.insert(sides.end(), {name, {}});
    for (const point& seen : found->points)
      if (seen.count == p.count) return;
    found->points.push_back(p);
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    point a{}, b{};
    std::string name_a, name_b;
    double pairs, skip;
    fields >> a.count >> pairs >> name_a >> name_b >> a.ready >> b.ready;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> a.exec >> b.exec;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> a.rss >> b.rss;
    if (!fields) throw std::runtime_error("malformed row in " + path + ": " + line);
    b.count = a.count;
    add(name_a, a);
    add(name_b, b);
  }
  for (const side_points& s : sides)
    if (s.points.size() < 2) throw std::runtime_error(path + " has fewer than two rows");
  if (sides.empty()) throw std::runtime_error(path + " has no rows");
  return sides;
}

// The slope between the points at counts FROM and TO, times SCALE (1000 turns
// ms into µs per worker), or nothing when either count was not measured.
std::optional<double> slope_between(const std::vector<point>& points, double from,
                                    double to, double point::*figure, double scale) {
  const point *low = nullptr, *high = nullptr;
  for (const point& p : points) {
    if (p.count == from) low = &p;
    if (p.count == to) high = &p;
  }
  if (low == nullptr || high == nullptr) return std::nullopt;
  return scale * (high->*figure - low->*figure) / (to - from);
}

// VALUE with DIGITS decimals, or "-" when there is none.
std::string shown(std::optional<double> value, int digits) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, *value);
  return text;
}

// Prints the Markdown line of the per-worker cost of one side and figure:
// the least-squares slope, R², the slopes between neighbouring decades, how
// the last slope compares with the one before (above 1 when the cost per
// worker grows with COUNT, 1 on a straight line) and the growth exponent of
// the cost above COUNT 0. SCALE and UNIT say what one unit of slope is.
void print_fit(const side_points& side, const char* figure, double point::*field,
               double scale, const char* unit) {
  std::vector<double> x, y, big_x, big_y;
  std::optional<double> at_zero;
  for (const point& p : side.points) {
    x.push_back(p.count);
    y.push_back(p.*field);
    if (p.count == 0) at_zero = p.*field;
    if (p.count >= 100) {
      big_x.push_back(p.count);
      big_y.push_back(p.*field);
    }
  }
  bench::line_fit fit = bench::fit_line(x, y);
  std::optional<double> exponent;
  if (at_zero && big_x.size() >= 2)
    exponent = bench::growth_exponent(big_x, big_y, *at_zero);
  auto low = slope_between(side.points, 10, 100, field, scale);
  auto middle = slope_between(side.points, 100, 1000, field, scale);
  auto high = slope_between(side.points, 1000, 10000, field, scale);
  std::optional<double> bend;
  if (middle && high && *middle > 0) bend = *high / *middle;
  std::printf("| %s | %s (%s) | %.2f | %.5f | %s | %s | %s | %s | %s |\n",
              side.name.c_str(), figure, unit, scale * fit.slope, fit.r_squared,
              shown(low, 2).c_str(), shown(middle, 2).c_str(),
              shown(high, 2).c_str(), shown(bend, 3).c_str(),
              shown(exponent, 3).c_str());
}

// --fit: the per-worker cost of every side of a table, as Markdown.
void run_fit(const std::string& path) {
  std::vector<side_points> sides = read_sides(path);
  std::printf("| side | figure (per worker) | least squares | R² |"
              " 10→100 | 100→1,000 | 1,000→10,000 |"
              " (1,000→10,000) / (100→1,000) | growth exponent, COUNT ≥ 100 |\n"
              "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const side_points& side : sides) print_fit(side, "ready", &point::ready, 1000, "µs");
  for (const side_points& side : sides) print_fit(side, "exec", &point::exec, 1000, "µs");
  for (const side_points& side : sides) print_fit(side, "rss", &point::rss, 1, "kB");
}

// The bend of one figure over three runs at COUNTs C: the per-worker slope
// from C[1] to C[2] divided by the slope from C[0] to C[1]. 1 for a straight
// line, above 1 when each worker costs more the more there are. Nothing when
// noise left the lower slope at or below 0: there is no bend to speak of.
std::optional<double> bend_of(const std::vector<long>& c, double f0, double f1,
                              double f2) {
  double lower = (f1 - f0) / static_cast<double>(c[1] - c[0]);
  double upper = (f2 - f1) / static_cast<double>(c[2] - c[1]);
  if (!(lower > 0)) return std::nullopt;
  return upper / lower;
}

// Adds BEND to VALUES when there is one.
void add_bend(std::vector<double>& values, std::optional<double> bend) {
  if (bend) values.push_back(*bend);
}

// The bends of one side's three runs, one per figure.
struct bends {
  std::vector<double> ready, exec, rss;
};

// Runs PATH at the three COUNTs in a row, so that a drift of the machine's
// load between COUNTs cannot pass for a bend, and adds the three bends.
void measure_bend(const std::string& path, const std::vector<long>& c,
                  const std::string& env, bends* into) {
  measurement m0 = measure(path, c[0], env);
  measurement m1 = measure(path, c[1], env);
  measurement m2 = measure(path, c[2], env);
  if (into == nullptr) return;  // a warm-up
  add_bend(into->ready, bend_of(c, m0.ready_ms, m1.ready_ms, m2.ready_ms));
  add_bend(into->exec, bend_of(c, m0.exec_ms, m1.exec_ms, m2.exec_ms));
  add_bend(into->rss, bend_of(c, m0.rss_kb, m1.rss_kb, m2.rss_kb));
}

// Prints one Markdown row: a side's median bend of one figure, its 95%
// interval (the whole range below six samples) and the number of samples.
void print_bend(const std::string& side, const char* figure,
                const std::vector<double>& values) {
  if (values.empty()) {
    std::printf("| %s | %s | - | - | 0 |\n", side.c_str(), figure);
    return;
  }
  auto [lo, hi] = bench::median_ci(values, 0.95);
  std::printf("| %s | %s | %.3f | [%.3f, %.3f] | %zu |\n", side.c_str(), figure,
              bench::median(values), lo, hi, values.size());
}

// --bend: how straight each side's cost is over three COUNTs, measured in
// interleaved pairs of triples (A's three runs, B's three, then B's, A's).
void run_bend(const options& o) {
  bends a, b;
  for (int i = 0; i < o.warmup + o.pairs; ++i) {
    bool record = i >= o.warmup;
    bool a_first = i % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      bool is_a = (turn == 0) == a_first;
      measure_bend(o.sides[is_a ? 0 : 1], o.bend, is_a ? o.env_a : "",
                   record ? (is_a ? &a : &b) : nullptr);
    }
  }
  std::printf("| side | figure | median bend (slope %ld→%ld / slope %ld→%ld) |"
              " 95%% interval | samples |\n|---|---|---:|---|---:|\n",
              o.bend[1], o.bend[2], o.bend[0], o.bend[1]);
  print_bend(o.names[0], "ready", a.ready);
  print_bend(o.names[1], "ready", b.ready);
  print_bend(o.names[0], "exec", a.exec);
  print_bend(o.names[1], "exec", b.exec);
  print_bend(o.names[0], "rss", a.rss);
  print_bend(o.names[1], "rss", b.rss);
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write the bends");
}

// A whole decimal number from an option, or an error naming the option.
long parse_number(const std::string& option, const std::string& text, long min) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < min)
    throw std::invalid_argument(option + " wants a whole number >= " +
                                std::to_string(min) + ", not \"" + text + "\"");
  return value;
}

// Splits "A,B,C" at its commas.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

// Reads the driver's command line; throws std::invalid_argument on misuse.
options parse_options(int argc, char** argv) {
  options o;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--counts") {
      o.counts.clear();
      for (const std::string& c : split(value())) o.counts.push_back(parse_number(arg, c, 0));
    } else if (arg == "--pairs") {
      o.pairs = static_cast<int>(parse_number(arg, value(), 1));
    } else if (arg == "--warmup") {
      o.warmup = static_cast<int>(parse_number(arg, value(), 0));
    } else if (arg == "--short") {
      o.counts = {1, 100};
      o.pairs = 3;
      o.warmup = 1;
    } else if (arg == "--names") {
      o.names = split(value());
    } else if (arg == "--env-a") {
      o.env_a = value();
      if (o.env_a.find('=') == std::string::npos)
        throw std::invalid_argument("--env-a wants NAME=VALUE");
    } else if (arg == "--calls") {
      o.calls = static_cast<int>(parse_number(arg, value(), 0));
    } else if (arg == "--tsv") {
      o.tsv = value();
    } else if (arg == "--bend") {
      for (const std::string& c : split(value())) o.bend.push_back(parse_number(arg, c, 0));
      if (o.bend.size() != 3 || !(o.bend[0] < o.bend[1] && o.bend[1] < o.bend[2]))
        throw std::invalid_argument("--bend wants three rising COUNTs");
    } else if (arg == "--fit") {
      o.fit = value();
    } else if (!arg.empty() && arg[0] == '-') {
      throw std::invalid_argument("unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (o.fit.empty() && operands.size() < 2)
    throw std::invalid_argument("want SUBJECT, REFERENCE and any more sides");
  if (!o.bend.empty() && operands.size() != 2)
    throw std::invalid_argument("--bend wants SUBJECT and REFERENCE alone");
  o.sides = operands;
  if (o.names.empty()) {
    const char* defaults[] = {"subject", "reference"};
    for (std::size_t s = 0; s < o.sides.size(); ++s)
      o.names.push_back(s < 2 ? defaults[s] : "side-" + std::to_string(s + 1));
  }
  if (o.fit.empty() && o.names.size() != o.sides.size())
    throw std::invalid_argument("--names wants one name for each side");
  if (o.counts.empty()) throw std::invalid_argument("--counts is empty");
  return o;
}

}  // namespace

// Status 0 when every run worked, 1 when one failed, 2 on misuse.
int main(int argc, char** argv) {
  options o;
  try {
    o = parse_options(argc, argv);
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr,
                 "quarn-bench: %s\nusage: quarn-bench [--counts LIST] [--pairs N]"
                 " [--warmup N] [--short] [--names A,B[,C...]] [--tsv FILE]"
                 " [--env-a NAME=VALUE] [--calls N]"
                 " SUBJECT REFERENCE [MORE...]\n       quarn-bench --fit FILE\n"
                 "       quarn-bench --bend C1,C2,C3 [--pairs N] [--warmup N]"
                 " [--names A,B] SUBJECT REFERENCE\n",
                 error.what());
    return 2;
  }
  try {
    if (!o.fit.empty()) {
      run_fit(o.fit);
      return 0;
    }
    if (!o.bend.empty()) {
      run_bend(o);
      return 0;
    }
    for (long count : o.counts) run_count(o, count);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarn-bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
