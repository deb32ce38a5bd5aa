// SPDX-License-Identifier: MIT
// Reads a gdb/MI log. gdb names threads by its own ids; the kernel's thread
// ids come from the console lines that follow its records ("[New Thread
// 0x... (LWP N)]", "[Thread 0x... (LWP N) exited]"), the process id from
// =thread-group-started, the start's path from -list-thread-groups'
// executable, each later exec from "process P is executing new program:
// PATH" (or a catchpoint's *stopped,reason="exec"), the end from
// =thread-group-exited's exit code, which gdb writes in octal, or the
// signal of *stopped,reason="exited-signalled". Which thread called execve
// gdb does not say: it has renamed the threads by the time it reports.
#include "gdb_mi.h"

#include <stdlib.h>

#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "strace_log.h"

namespace quarn::kit {

namespace {

// A record's results, flattened in order: nested tuples' and lists' names
// and values follow their parent's, an unnamed value has the name "".
using results = std::vector<std::pair<std::string, std::string>>;

// One MI output line: its class character, its class name ("stopped",
// "thread-created"; for a stream record the text), and its results.
struct record {
  char kind = 0;
  std::string name;
  results fields;
};

// The value of the first result named NAME in FIELDS, or "".
std::string value_of(const results& fields, const std::string& name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return "";
}

// Reads MI's syntax: C strings, tuples and lists of results or values.
class mi_reader {
 public:
  explicit mi_reader(const std::string& text) : text_(text) {}

  // Reads a C string at the position ("..." with C escapes) into OUT.
  bool c_string(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++at_ >= text_.size()) return false;
      c = text_[at_];
      if (c >= '0' && c <= '7') {  // \NNN, octal
        int code = 0;
        for (int digits = 0; digits < 3 && at_ < text_.size() &&
                             text_[at_] >= '0' && text_[at_] <= '7';
             ++digits)
          code = code * 8 + (text_[at_++] - '0');
        --at_;
        out += static_cast<char>(code);
        continue;
      }
      static const std::map<char, char> escapes{
          {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'e', '\033'},
          {'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'v', '\v'}};
      auto known = escapes.find(c);
      out += known == escapes.end() ? c : known->second;
    }
    return false;
  }

  // Reads ",name=value" results to the end of the line into FIELDS.
  bool results_to_end(results& fields) {
    while (at_ < text_.size()) {
      if (text_[at_] != ',') return false;
      ++at_;
      if (!result(fields)) return false;
    }
    return true;
  }

 private:
  // Reads name=value.
  bool result(results& fields) {
    size_t equals = text_.find('=', at_);
    if (equals == std::string::npos) return false;
    std::string name = text_.substr(at_, equals - at_);
    at_ = equals + 1;
    return value(name, fields);
  }

  // Reads a value named NAME: a C string, a tuple or a list.
  bool value(const std::string& name, results& fields) {
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '"') {
      std::string text;
      if (!c_string(text)) return false;
      fields.emplace_back(name, text);
      return true;
    }
    char close = text_[at_] == '{' ? '}' : text_[at_] == '[' ? ']' : 0;
    if (close == 0) return false;
    fields.emplace_back(name, "");
    ++at_;
    for (bool first = true; at_ < text_.size(); first = false) {
      if (text_[at_] == close) {
        ++at_;
        return true;
      }
      if (!first) {
        if (text_[at_] != ',') return false;
        ++at_;
      }
      // A list may hold bare values; a tuple holds results.
      const char c = at_ < text_.size() ? text_[at_] : 0;
      if (c == '"' || c == '{' || c == '[') {
        if (!value("", fields)) return false;
      } else if (!result(fields)) {
        return false;
      }
    }
    return false;
  }

 public:
  size_t at_ = 0;

 private:
  const std::string& text_;
};

// Parses LINE as an MI output record; false if it is not one. A prompt
// line "(gdb)" is a record of kind '('.
bool parse_record(const std::string& line, record& out) {
  if (line.rfind("(gdb)", 0) == 0) {
    out.kind = '(';
    return true;
  }
  size_t at = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;  // token
  if (at >= line.size()) return false;
  out.kind = line[at];
  mi_reader reader(line);
  reader.at_ = at + 1;
  if (out.kind == '~' || out.kind == '@' || out.kind == '&')
    return reader.c_string(out.name) && reader.at_ == line.size();
  if (out.kind != '^' && out.kind != '*' && out.kind != '+' && out.kind != '=')
    return false;
  size_t end = line.find(',', reader.at_);
  if (end == std::string::npos) end = line.size();
  out.name = line.substr(reader.at_, end - reader.at_);
  if (out.name.empty()) return false;
  reader.at_ = end;
  return reader.results_to_end(out.fields);
}

// The number after "(LWP " or "[LWP " / "[New LWP " in TEXT, or 0.
pid_t lwp_in(const std::string& text) {
  size_t at = text.find("LWP ");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(atol(text.c_str() + at + 4));
}

// Turns the records, in order, into events.
class reader {
 public:
  reader(const std::string& name, pid_t attached_pid,
         const std::vector<pid_t>& attached_threads)
      : name_(name),
        attached_(attached_pid != 0),
        attached_threads_(attached_threads.begin(), attached_threads.end()) {}

  // Takes line NUMBER of the log.
  void line(const std::string& text, int number) {
    where_ = name_ + ":" + std::to_string(number);
    record r;
    if (!parse_record(text, r)) {
      list_.errors.push_back(where_ + ": not a gdb/MI record: " +
                             text.substr(0, 120));
      return;
    }
    ++records_;
    switch (r.kind) {
      case '~': console(r.name); break;
      case '^': result(r); break;
      case '=': notice(r); break;
      case '*': stopped(r); break;
      default: break;
    }
  }

  // The events, or why the log cannot give them.
  event_list finish() {
    if (records_ == 0 && list_.errors.empty())
      list_.errors.push_back(name_ + ": empty, no gdb/MI record");
    return std::move(list_);
  }

 private:
  void emit(event e) {
    e.where = where_;
    list_.events.push_back(e);
  }

  // ^done,groups=[{id="i1",...,executable="PATH"}]: each group's program.
  void result(const record& r) {
    std::string group;
    for (const auto& [key, value] : r.fields) {
      if (key == "id") group = value;
      if (key == "executable" && !group.empty()) executable_[group] = value;
    }
  }

  // The console lines that carry the kernel's ids, the execs and the kill.
  void console(const std::string& text) {
    pid_t lwp = lwp_in(text);
    if (text.rfind("[New ", 0) == 0) {
      if (!created_.empty() && lwp != 0) clone(created_, lwp);
      created_.clear();
    } else if (text.find(" exited]") != std::string::npos && lwp != 0 &&
               text.rfind("[Inferior ", 0) != 0) {
      exited_lwp_ = lwp;
    } else if (text.rfind("process ", 0) == 0 &&
               text.find(" is executing new program: ") != std::string::npos) {
      const std::string marker = " is executing new program: ";
      size_t at = text.find(marker) + marker.size();
      std::string path = text.substr(at);
      while (!path.empty() && path.back() == '\n') path.pop_back();
      exec(static_cast<pid_t>(atol(text.c_str() + 8)), path);
      exec_reported_ = true;
    } else if (text.rfind("[Inferior ", 0) == 0 &&
               text.find(") killed]") != std::string::npos) {
      size_t at = text.find("(process ");
      if (at != std::string::npos)
        killed_.insert(static_cast<pid_t>(atol(text.c_str() + at + 9)));
    }
  }

  // A new thread of gdb's number ID got kernel id LWP.
  void clone(const std::string& id, pid_t lwp) {
    pid_t pid = pid_of_thread(id);
    if (attached_threads_.count(lwp)) return;  // there before gdb attached
    // The process's own thread again, once gdb saw the old main thread end
    // before a worker's exec: gdb's renaming, no new thread.
    if (lwp == pid) return;
    event e;
    e.kind = event_kind::clone;
    e.pid = pid;
    e.tid = lwp;
    emit(e);
  }

  // An exec of process PID into PATH; the thread that called it is unknown.
  void exec(pid_t pid, const std::string& path) {
    event e;
    e.kind = event_kind::exec;
    e.pid = e.tid = pid;
    e.path = path;
    emit(e);
  }

  // The process of gdb's thread ID, by its group.
  pid_t pid_of_thread(const std::string& id) {
    auto group = group_of_.find(id);
    return group == group_of_.end() ? 0 : pid_[group->second];
  }

  // The =... notices of groups and threads.
  void notice(const record& r) {
    const std::string id = value_of(r.fields, "id");
    if (r.name == "thread-group-started") {
      pid_t pid = static_cast<pid_t>(atol(value_of(r.fields, "pid").c_str()));
      pid_[id] = pid;
      first_thread_[id] = true;
      auto program = executable_.find(id);
      // gdb started the program: its start is the group's first exec.
      if (!attached_ && program != executable_.end()) {
        event e;
        e.kind = event_kind::exec;
        e.pid = e.tid = e.former_tid = pid;
        e.path = program->second;
        emit(e);
      }
    } else if (r.name == "thread-created") {
      const std::string group = value_of(r.fields, "group-id");
      group_of_[id] = group;
      // The group's first thread is its main thread, the process id:
      // not a clone.
      if (first_thread_[group])
        first_thread_[group] = false;
      else
        created_ = id;
    } else if (r.name == "thread-exited") {
      // Only an exit gdb announced is a thread's end: it drops the others
      // silently at an exec, the thread that exec'd among them.
      // The main thread's end is the process's (its process_exit), which
      // gdb may announce first when it sees the main thread go.
      if (exited_lwp_ != 0 && exited_lwp_ != pid_of_thread(id)) {
        event e;
        e.kind = event_kind::thread_exit;
        e.pid = pid_of_thread(id);
        e.tid = exited_lwp_;
        emit(e);
      }
      exited_lwp_ = 0;
    } else if (r.name == "thread-group-exited") {
      event e;
      e.kind = event_kind::process_exit;
      e.pid = pid_[id];
      const std::string code = value_of(r.fields, "exit-code");
      if (!code.empty())
        e.status = static_cast<int>(strtol(code.c_str(), nullptr, 8));
      else if (killed_.count(e.pid))
        e.signal = 9;  // gdb killed it (SIGKILL)
      emit(e);
      ended_ = list_.events.size() - 1;
    }
  }

  // *stopped: a catchpoint's exec, or the signal that ended the process
  // (which comes after its =thread-group-exited). A stop for a signal the
  // process goes on from is no event.
  void stopped(const record& r) {
    const std::string reason = value_of(r.fields, "reason");
    if (reason == "exec") {
      // gdb wrote the exec's console line first, unless it was silenced.
      if (!exec_reported_) {
        std::string thread = value_of(r.fields, "thread-id");
        pid_t pid = pid_of_thread(thread);
        exec(pid, value_of(r.fields, "new-exec"));
      }
    } else if (reason == "exited-signalled" && ended_) {
      event& end = list_.events[*ended_];
      if (!end.status && !end.signal)
        end.signal = signal_number(value_of(r.fields, "signal-name"));
    } else if (reason == "exited-normally" && ended_) {
      event& end = list_.events[*ended_];
      if (!end.status && !end.signal) end.status = 0;
    }
    exec_reported_ = false;
  }

  std::string name_;
  std::string where_;
  bool attached_;
  std::set<pid_t> attached_threads_;
  event_list list_;
  int records_ = 0;
  std::map<std::string, std::string> executable_;  // group -> program
  std::map<std::string, pid_t> pid_;               // group -> process id
  std::map<std::string, bool> first_thread_;       // group -> none yet
  std::map<std::string, std::string> group_of_;    // thread -> group
  std::string created_;  // a thread awaiting its "[New ...]" line
  pid_t exited_lwp_ = 0;  // the thread of the last "[... exited]" line
  bool exec_reported_ = false;  // an exec's console line since the last stop
  std::set<pid_t> killed_;      // processes gdb said it killed
  std::optional<size_t> ended_;  // the last process_exit, for its signal
};

// Parses TEXT line by line with a reader for an attach to PID (0: none).
event_list parse(const std::string& text, const std::string& name, pid_t pid,
                 const std::vector<pid_t>& threads) {
  reader r(name, pid, threads);
  std::istringstream stream(text);
  std::string line;
  for (int number = 1; std::getline(stream, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    r.line(line, number);
  }
  return r.finish();
}

}  // namespace

event_list parse_gdb_mi_log(const std::string& text, const std::string& name) {
  return parse(text, name, 0, {});
}

event_list read_gdb_mi_log(const std::string& path) {
  return read_and_parse(path, parse_gdb_mi_log);
}

event_list read_attached_gdb_mi_log(const std::string& path, pid_t pid,
                                    const std::vector<pid_t>& threads) {
  return read_and_parse(path, [&](const std::string& text,
                                  const std::string& name) {
    return parse(text, name, pid, threads);
  });
}

}  // namespace quarn::kit
