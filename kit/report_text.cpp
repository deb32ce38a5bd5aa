// SPDX-License-Identifier: MIT
// The texts the reports share.
#include "report_text.h"

#include <cstdio>

namespace quarn::kit {

// Turns run records, failures and command words into text, each function working from its
// arguments alone with no shared state. checks_text is empty for a run with no checks made, even
// if some are listed as unchecked. reproduce_command gathers raw words and passes them through
// shell_words once, so its inputs must not be quoted beforehand.
std::string checks_text(const run_record& run) {
  if (run.checks_made.empty()) return "";
  std::string text = "events: " + std::to_string(run.checks_made.size()) +
                     " checks made";
  if (!run.unchecked.empty()) {
    text += ", " + std::to_string(run.unchecked.size()) + " not checked: ";
    for (size_t i = 0; i < run.unchecked.size(); ++i)
      text += (i ? ", " : "") + run.unchecked[i].check;
  }
  return text;
}

std::string one_line(const failure& f) {
  return f.what + ": expected " + f.expected + ", seen " + f.seen;
}

std::string shell_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    bool plain =
        !word.empty() && word.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW"
                             "XYZ0123456789-_./=:,+@%") == std::string::npos;
    // Used only if the word is not plain; the closing quote is added when it is appended.
    std::string quoted = "'";
    for (char c : word)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += (text.empty() ? "" : " ") + (plain ? word : quoted + "'");
  }
  return text;
}

std::string yaml_quoted(const std::string& text) {
  std::string quoted = "\"";
  // Unsigned keeps bytes from 0x80 up out of the control character branch, so UTF-8 stays
  // readable.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string reproduce_command(const run_settings& settings, const std::string& id) {
  std::vector<std::string> words{"quarn-check"};
  words.insert(words.end(), settings.verdict_options.begin(), settings.verdict_options.end());
  words.insert(words.end(), {"--scenario", id});
  // The tool's words come last, behind "--", so that its own options are not taken for
  // quarn-check's. Without a tool the separator is left out too.
  if (!settings.tool.empty()) {
    words.push_back("--");
    words.insert(words.end(), settings.tool.begin(), settings.tool.end());
  }
  return shell_words(words);
}

}  // namespace quarn::kit
