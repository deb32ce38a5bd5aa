// SPDX-License-Identifier: MIT
// Observe mode: the observer's start, readiness, stop and events.
#include "observe.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "adapters.h"
#include "proc.h"
#include "reaper.h"
#include "run.h"
#include "tool_start.h"
#include "wait_status.h"

namespace quarn::kit {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the observer has to end after SIGINT, and again after SIGTERM,
// before the next: a daemon that writes its events out when stopped gets
// the time to.
constexpr auto stop_grace = 5'000ms;

// The first line of TEXT, at most 300 bytes of it.
std::string first_line(const std::string& text) {
  return text.substr(0, std::min(text.find('\n'), size_t{300}));
}

// "; its output: LINE", or empty for no output.
std::string output_note(const std::string& output) {
  return output.empty() ? std::string() : "; its output: " + first_line(output);
}

// The names of processes, joined for a message.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// An observer, of a call or of one run: its folder ({log}, {events},
// {ready}, its output), its process, marked as run TOKEN's, and a thread
// that notes when it ends.
class observer {
 public:
  observer(const run_settings& settings, std::string token)
      : settings_(settings), token_(std::move(token)) {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/quarn-observe-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    folder_ = pattern;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
  }
  observer(const observer&) = delete;
  observer& operator=(const observer&) = delete;
  ~observer() {
    if (watcher_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof one);
      watcher_.join();
    }
    if (tool_.pid() > 0 && !finished_) {
      end_tool(tool_.pid());
      (void)tool_.wait_exit(after(10'000ms));
      (void)end_orphans(tool_.pid());
    }
    close(stop_fd_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Starts the tool and waits until it is ready; empty once it is, else
  // why it cannot watch (it has then been ended).
  std::string start() {
    const std::vector<std::pair<std::string, std::string>> values{
        {"{log}", folder_ + "/log"},
        {"{events}", folder_ + "/events"},
        {"{ready}", folder_ + "/ready"}};
    for (const std::string& arg : settings_.tool)
      command_.push_back(expand_placeholders(arg, values));
    output_file_ = folder_ + "/output";
    tool_ = start_beside(command_, output_file_, token_);
    ready_condition condition;
    if (!settings_.ready_line.empty()) {
      condition.how = ready_condition::kind::line;
      condition.pattern = settings_.ready_line;
    } else {
      condition.how = ready_condition::kind::file;
      condition.path = folder_ + "/ready";
    }
    const deadline until =
        after(std::chrono::milliseconds(static_cast<long long>(settings_.timeout_seconds * 1000)));
    switch (wait_until_ready(tool_, output_file_, condition, 0, until)) {
      case readiness_end::ready:
        watcher_ = std::thread([this] { note_end(); });
        return "";
      case readiness_end::timed_out: {
        end_tool(tool_.pid());
        const std::string left = finish();
        return "the observer " + settings_.tool.front() + " was not ready within " +
               std::to_string(static_cast<int>(settings_.timeout_seconds)) +
               " s: waiting for " + describe(condition, tool_.pid()) +
               output_note(read_file(output_file_)) + left;
      }
      case readiness_end::tool_ended:
        break;
    }
    const std::string left = finish();
    return "the observer " + settings_.tool.front() + " ended before it was ready, with " +
           status() + output_note(read_file(output_file_)) + left;
  }

  // When the observer ended by itself before it was stopped, if it did.
  std::optional<clock::time_point> ended_early() {
    if (watcher_.joinable()) {
      const uint64_t one = 1;
      if (write(stop_fd_, &one, sizeof one) != sizeof one)
        throw std::runtime_error(std::string("eventfd write: ") + strerror(errno));
      watcher_.join();
    }
    if (!ended_) return std::nullopt;
    return ended_at_;
  }

  // Stops the observer: SIGINT to its process group, then SIGTERM, then
  // SIGKILL, each after the grace period; what went wrong with its end,
  // for every run.
  std::vector<failure> stop() {
    std::vector<failure> found;
    bool ended = ended_;
    for (int signal : {SIGINT, SIGTERM}) {
      if (ended) break;
      (void)kill(-tool_.pid(), signal);
      ended = tool_.wait_ended(after(stop_grace));
    }
    if (!ended) {
      found.push_back({"the observer's end",
                       "an end within " + std::to_string(stop_grace.count() / 1000) +
                           " s of SIGINT, or of SIGTERM after it",
                       "still running after both: killed (SIGKILL)"});
      end_tool(tool_.pid());
    }
    const std::string left = finish();
    if (!left.empty())
      found.push_back({"processes left running", "none once the observer has ended",
                       left.substr(std::string("; left running: ").size())});
    if (ended && status_ && WIFSIGNALED(*status_) && WTERMSIG(*status_) != SIGINT &&
        WTERMSIG(*status_) != SIGTERM)
      found.push_back({"the observer's end", "an exit of its own, not a crash",
                       status() + output_note(read_file(output_file_))});
    return found;
  }

  // Why a run that ended after the observer's own end AT cannot be judged,
  // the observer having been ready at FIRST to watch the RUNS ("every run",
  // or "the run").
  failure ended_during(clock::time_point at, clock::time_point first,
                       const std::string& runs) const {
    const double seconds = std::chrono::duration<double>(at - first).count();
    return {"the observer",
            "watching until " + runs +
                " had ended (an observer must stay in the foreground until it "
                "is stopped)",
            "it ended by itself with " + status() + ", " +
                std::to_string(static_cast<int>(seconds)) + " s after " +
                (runs == "the run" ? "it" : "the runs") +
                " began, before this run ended" + output_note(read_file(output_file_))};
  }

  // What the observer wrote, read by the settings' adapter: the file of its
  // placeholder.
  event_list events() const {
    const std::string path =
        folder_ + (std::string(settings_.reader->placeholder) == "{log}" ? "/log" : "/events");
    return settings_.reader->read(path);
  }

  // Copies the observer's files into DIR/observer.
  void keep_in(const std::string& dir) const {
    std::error_code error;
    const fs::path kept = fs::path(dir) / "observer";
    fs::create_directories(kept, error);
    for (const auto& entry : fs::directory_iterator(folder_, error))
      fs::copy(entry.path(), kept / entry.path().filename(),
               fs::copy_options::overwrite_existing, error);
  }

 private:
  // In the watcher thread: waits until the observer ends (not reaping it)
  // or the kit stops watching, and notes when it ended.
  void note_end() {
    pollfd entries[2] = {{tool_.pidfd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (poll(entries, 2, -1) < 0 && errno == EINTR) {
    }
    if (entries[0].revents != 0) {
      ended_at_ = clock::now();
      ended_ = true;
    }
  }

  // Ends what the observer left in its group and behind it and reaps it;
  // "; left running: NAMES (killed)" for what it left, or empty.
  std::string finish() {
    finished_ = true;
    std::vector<std::string> left = end_group(tool_.pid(), true);
    status_ = tool_.wait_exit(after(10'000ms));
    for (std::string& name : end_orphans(tool_.pid())) left.push_back(std::move(name));
    return left.empty() ? std::string() : "; left running: " + joined(left) + " (killed)";
  }

  std::string status() const {
    return status_ ? describe_wait_status(*status_) : std::string("no status");
  }

  const run_settings& settings_;
  std::string token_;
  std::string folder_;
  std::string output_file_;
  std::vector<std::string> command_;
  subject tool_;
  int stop_fd_ = -1;
  std::thread watcher_;
  std::atomic<bool> ended_{false};
  clock::time_point ended_at_{};
  std::optional<int> status_;
  bool finished_ = false;
};

// The steady clock's time of a run's end, from its record.
clock::time_point end_of(const run_record& r) {
  return clock::time_point(std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(r.started + r.seconds)));
}

// Under --observe-each: the observer of one run.
class own_observer final : public run_observer {
 public:
  own_observer(const run_settings& settings, const std::string& token)
      : settings_(settings), watching_(settings, "observer-" + token) {}

  std::string start() override {
    std::string why = watching_.start();
    ready_at_ = clock::now();
    return why;
  }

  void finish(run_record& r) override {
    const std::optional<clock::time_point> ended = watching_.ended_early();
    const std::vector<failure> end = watching_.stop();
    if (ended && end_of(r) >= *ended) {
      r.failures.push_back(watching_.ended_during(*ended, ready_at_, "the run"));
    } else if (settings_.reader != nullptr && settings_.reader->read != nullptr) {
      judge_events(r, watching_.events(), *settings_.reader, true);
    }
    r.failures.insert(r.failures.end(), end.begin(), end.end());
  }

  void keep_in(const std::string& dir) const override { watching_.keep_in(dir); }

 private:
  const run_settings& settings_;
  observer watching_;
  clock::time_point ready_at_{};
};

}  // namespace

std::unique_ptr<run_observer> observer_for_run(const run_settings& settings,
                                               const std::string& token) {
  return std::make_unique<own_observer>(settings, token);
}

std::vector<scenario_result> observe_all(const std::vector<const scenario*>& chosen,
                                         const schedule& how,
                                         const run_settings& settings,
                                         std::string& cannot_run) {
  // What the observer leaves behind is handed to the kit, to be ended.
  adopt_orphans({});
  observer watching(settings, "observer-" + std::to_string(getpid()));
  const clock::time_point first = clock::now();
  cannot_run = watching.start();
  if (!cannot_run.empty()) {
    std::vector<scenario_result> skipped;
    for (const scenario* s : chosen) skipped.push_back({.s = s, .runs = {}});
    return skipped;
  }
  std::vector<scenario_result> results = run_all(chosen, how, settings);
  const std::optional<clock::time_point> ended = watching.ended_early();
  const std::vector<failure> end = watching.stop();
  const bool reads = settings.reader != nullptr && settings.reader->read != nullptr;
  const event_list list = reads ? watching.events() : event_list{};
  bool any_failed = false;
  for (scenario_result& result : results)
    for (run_record& r : result.runs) {
      if (ended && end_of(r) >= *ended) {
        r.failures.push_back(watching.ended_during(*ended, first, "every run"));
      } else if (reads) {
        judge_events(r, list, *settings.reader, true);
      }
      r.failures.insert(r.failures.end(), end.begin(), end.end());
      any_failed = any_failed || !r.failures.empty();
    }
  // A run that failed by the observer's events had its folder emptied
  // before they were read: the observer's files are its evidence.
  if (any_failed && !settings.keep_dir.empty()) {
    watching.keep_in(settings.keep_dir);
    for (scenario_result& result : results)
      for (run_record& r : result.runs)
        if (!r.failures.empty() && r.kept.empty())
          r.kept = (fs::path(settings.keep_dir) / "observer").string();
  }
  return results;
}

}  // namespace quarn::kit
