// SPDX-License-Identifier: MIT
// quarn-bench: plays the master for two subject binaries, A (the subject)
// and B (the reference), and compares what they cost in interleaved pairs.
//
//   quarn-bench [--counts LIST] [--pairs N] [--warmup N] [--short]
//               [--names A,B] [--tsv FILE] [--env-a NAME=VALUE]
//               SUBJECT REFERENCE
//   quarn-bench --fit FILE
//   quarn-bench --bend C1,C2,C3 [--pairs N] [--warmup N] [--names A,B]
//               SUBJECT REFERENCE
//
// For each COUNT, each run measures three figures of one subject:
//   ready  from just before the spawn to its readiness signal;
//   exec   from the SIGUSR1 (SIGINT when COUNT is 0) to the readiness signal
//          of the re-executed image, which is the same binary with -c 0;
//   rss    VmRSS of the subject at its first readiness.
// Runs come in pairs, A B then B A, so that drift in the machine's load hits
// both sides alike; the summary gives each side's median and the median of
// the per-pair ratios A / B, with their quartiles and a 95% interval.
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
  std::string name_a = "subject", name_b = "reference";
  std::string tsv;    // empty: no table rows
  std::string env_a;  // NAME=VALUE for the subject's environment only
  std::string subject, reference;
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
  std::string tid = std::to_string(quarn::own_tid());
  std::string sig = std::to_string(quarn::readiness_signal());
  return {path, "-c", std::to_string(count), "-m", tid, "-s", sig,
          path, "-c", "0", "-m", tid, "-s", sig, "/bin/true"};
}

// A started subject whose output a second thread drains while the master
// waits, so that thousands of trace lines never fill the terminal and stall
// it. Ending the session kills the subject, reaps it and joins the drain.
class session {
 public:
  // ENV, when not empty, is a NAME=VALUE put into the subject's environment
  // only (in the child, before its exec).
  session(const std::string& path, long count, const std::string& env)
      : until_(deadline_for(count)),
        subject_(quarn::spawn(path, subject_argv(path, count), child_setup(env))),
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
bool wait_ready(session& run) {
  for (;;) {
    auto slice = std::min(run.until(), quarn::after(std::chrono::milliseconds(100)));
    if (run.subject().wait_ready(slice)) return true;
    if (quarn::clock::now() >= run.until()) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(run.subject().pid()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0)
      throw std::runtime_error(std::string("waitid: ") + std::strerror(errno));
    if (info.si_pid != 0) return false;  // ended: no signal can come now
  }
}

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

// Appends the row for one COUNT to the table file, with a header when the
// file is new, so that a script can plot and tabulate several runs.
void append_row(const options& o, long count, const comparison& ready,
                const comparison& exec, const comparison& rss) {
  bool fresh = !std::ifstream(o.tsv).good();
  std::ofstream out(o.tsv, std::ios::app);
  if (!out) throw std::runtime_error("cannot append to " + o.tsv);
  if (fresh) {
    out << "#count\tpairs\ta\tb";
    for (const char* f : {"ready", "exec", "rss"})
      for (const char* c : {"a", "b", "ratio", "q1", "q3", "lo", "hi"})
        out << '\t' << f << '_' << c;
    out << '\n';
  }
  out << count << '\t' << o.pairs << '\t' << o.name_a << '\t' << o.name_b;
  append_columns(out, ready);
  append_columns(out, exec);
  append_columns(out, rss);
  out << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write " + o.tsv);
}

// Measures one COUNT in interleaved pairs and reports it.
void run_count(const options& o, long count) {
  samples a, b;
  for (int i = 0; i < o.warmup + o.pairs; ++i) {
    bool a_first = i % 2 == 0;  // A B, B A, A B, ...
    measurement first = a_first ? measure(o.subject, count, o.env_a)
                                : measure(o.reference, count, "");
    measurement second = a_first ? measure(o.reference, count, "")
                                 : measure(o.subject, count, o.env_a);
    if (i < o.warmup) continue;
    a.add(a_first ? first : second);
    b.add(a_first ? second : first);
  }
  comparison ready = compare(a.ready, b.ready);
  comparison exec = compare(a.exec, b.exec);
  comparison rss = compare(a.rss, b.rss);
  std::printf("COUNT %ld, %d pairs after %d warm-up: medians %s, %s; ratio %s / %s\n",
              count, o.pairs, o.warmup, o.name_a.c_str(), o.name_b.c_str(),
              o.name_a.c_str(), o.name_b.c_str());
  print_figure("ready", "ms", ready, o.pairs);
  print_figure("exec", "ms", exec, o.pairs);
  print_figure("rss", "kB", rss, o.pairs);
  if (std::fflush(stdout) != 0) throw std::runtime_error("cannot write the summary");
  if (!o.tsv.empty()) append_row(o, count, ready, exec, rss);
}

// One table row read back: COUNT and the medians of each side.
struct row {
  double count, ready_a, ready_b, exec_a, exec_b, rss_a, rss_b;
  std::string name_a, name_b;
};

// Reads the rows of a table written by append_row.
std::vector<row> read_rows(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    row r{};
    double pairs, skip;
    fields >> r.count >> pairs >> r.name_a >> r.name_b >> r.ready_a >> r.ready_b;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> r.exec_a >> r.exec_b;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> r.rss_a >> r.rss_b;
    if (!fields) throw std::runtime_error("malformed row in " + path + ": " + line);
    rows.push_back(r);
  }
  if (rows.size() < 2) throw std::runtime_error(path + " has fewer than two rows");
  return rows;
}

// The slope between the rows at counts FROM and TO, times SCALE (1000 turns
// ms into µs per worker), or nothing when either count was not measured.
std::optional<double> slope_between(const std::vector<row>& rows, double from,
                                    double to, double row::*figure, double scale) {
  const row *low = nullptr, *high = nullptr;
  for (const row& r : rows) {
    if (r.count == from) low = &r;
    if (r.count == to) high = &r;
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
void print_fit(const std::vector<row>& rows, const std::string& side,
               const char* figure, double row::*field, double scale,
               const char* unit) {
  std::vector<double> x, y, big_x, big_y;
  std::optional<double> at_zero;
  for (const row& r : rows) {
    x.push_back(r.count);
    y.push_back(r.*field);
    if (r.count == 0) at_zero = r.*field;
    if (r.count >= 100) {
      big_x.push_back(r.count);
      big_y.push_back(r.*field);
    }
  }
  bench::line_fit fit = bench::fit_line(x, y);
  std::optional<double> exponent;
  if (at_zero && big_x.size() >= 2)
    exponent = bench::growth_exponent(big_x, big_y, *at_zero);
  auto low = slope_between(rows, 10, 100, field, scale);
  auto middle = slope_between(rows, 100, 1000, field, scale);
  auto high = slope_between(rows, 1000, 10000, field, scale);
  std::optional<double> bend;
  if (middle && high && *middle > 0) bend = *high / *middle;
  std::printf("| %s | %s (%s) | %.2f | %.5f | %s | %s | %s | %s | %s |\n",
              side.c_str(), figure, unit, scale * fit.slope, fit.r_squared,
              shown(low, 2).c_str(), shown(middle, 2).c_str(),
              shown(high, 2).c_str(), shown(bend, 3).c_str(),
              shown(exponent, 3).c_str());
}

// --fit: the per-worker cost of both sides of a table, as Markdown.
void run_fit(const std::string& path) {
  std::vector<row> rows = read_rows(path);
  std::printf("| side | figure (per worker) | least squares | R² |"
              " 10→100 | 100→1,000 | 1,000→10,000 |"
              " (1,000→10,000) / (100→1,000) | growth exponent, COUNT ≥ 100 |\n"
              "|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  print_fit(rows, rows[0].name_a, "ready", &row::ready_a, 1000, "µs");
  print_fit(rows, rows[0].name_b, "ready", &row::ready_b, 1000, "µs");
  print_fit(rows, rows[0].name_a, "exec", &row::exec_a, 1000, "µs");
  print_fit(rows, rows[0].name_b, "exec", &row::exec_b, 1000, "µs");
  print_fit(rows, rows[0].name_a, "rss", &row::rss_a, 1, "kB");
  print_fit(rows, rows[0].name_b, "rss", &row::rss_b, 1, "kB");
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
      measure_bend(is_a ? o.subject : o.reference, o.bend, is_a ? o.env_a : "",
                   record ? (is_a ? &a : &b) : nullptr);
    }
  }
  std::printf("| side | figure | median bend (slope %ld→%ld / slope %ld→%ld) |"
              " 95%% interval | samples |\n|---|---|---:|---|---:|\n",
              o.bend[1], o.bend[2], o.bend[0], o.bend[1]);
  print_bend(o.name_a, "ready", a.ready);
  print_bend(o.name_b, "ready", b.ready);
  print_bend(o.name_a, "exec", a.exec);
  print_bend(o.name_b, "exec", b.exec);
  print_bend(o.name_a, "rss", a.rss);
  print_bend(o.name_b, "rss", b.rss);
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
      std::vector<std::string> names = split(value());
      if (names.size() != 2) throw std::invalid_argument("--names wants A,B");
      o.name_a = names[0];
      o.name_b = names[1];
    } else if (arg == "--env-a") {
      o.env_a = value();
      if (o.env_a.find('=') == std::string::npos)
        throw std::invalid_argument("--env-a wants NAME=VALUE");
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
  if (o.fit.empty() && operands.size() != 2)
    throw std::invalid_argument("want SUBJECT and REFERENCE");
  if (operands.size() == 2) {
    o.subject = operands[0];
    o.reference = operands[1];
  }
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
                 " [--warmup N] [--short] [--names A,B] [--tsv FILE]"
                 " [--env-a NAME=VALUE]"
                 " SUBJECT REFERENCE\n       quarn-bench --fit FILE\n"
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
