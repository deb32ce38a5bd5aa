// SPDX-License-Identifier: MIT
// Reading the expect file and finding a scenario's line in it.
#include "expect.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exit_status.h"
#include "scenarios.h"

namespace quarn::kit {

namespace {

constexpr const char* blanks = " \t";

// True if GLOB matches some scenario of the table.
bool matches_a_scenario(const std::string& glob) {
  for (const scenario& s : all_scenarios())
    if (fnmatch(glob.c_str(), s.id.c_str(), 0) == 0) return true;
  return false;
}

// LINE, which holds more than blanks, as an expectation; ends quarn-check
// with the usage status, naming the line by WHERE, if it is not one.
expectation parse_line(const std::string& line, const std::string& where) {
  const size_t start = line.find_first_not_of(blanks);
  const size_t glob_end = line.find_first_of(blanks, start);
  expectation e;
  e.where = where;
  e.glob = line.substr(start, glob_end - start);
  const size_t reason = glob_end == std::string::npos
                            ? std::string::npos
                            : line.find_first_not_of(blanks, glob_end);
  if (reason == std::string::npos)
    stop(exit_status::usage, where + ": " + e.glob +
                                 " has no reason after it (a line is GLOB REASON)");
  e.reason = line.substr(reason, line.find_last_not_of(blanks) + 1 - reason);
  for (unsigned char c : e.reason)
    if (c < 0x20 || c == 0x7f)
      stop(exit_status::usage, where + ": the reason holds a control character");
  if (!matches_a_scenario(e.glob))
    stop(exit_status::usage, where + ": " + e.glob + " matches no scenario (see --list)");
  return e;
}

}  // namespace

std::vector<expectation> read_expect_file(const std::string& path, bool strict) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr)
    stop(exit_status::usage, "--expect " + path + ": cannot read it: " + strerror(errno));
  std::vector<expectation> expected;
  char* buffer = nullptr;
  size_t size = 0;
  ssize_t length;
  int number = 0;
  errno = 0;
  while ((length = getline(&buffer, &size, file)) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    ++number;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const size_t first = line.find_first_not_of(blanks);
    // Blank lines and comments say nothing.
    if (first == std::string::npos || line[first] == '#') continue;
    expected.push_back(parse_line(line, "--expect " + path + " line " + std::to_string(number)));
    expected.back().strict = strict;
    errno = 0;
  }
  const int error = errno;
  const bool failed = ferror(file) != 0;
  free(buffer);
  fclose(file);
  if (failed)
    stop(exit_status::usage, "--expect " + path + ": cannot read it: " + strerror(error));
  return expected;
}

const expectation* expectation_for(const std::vector<expectation>& expected,
                                   const std::string& id) {
  for (const expectation& e : expected)
    if (fnmatch(e.glob.c_str(), id.c_str(), 0) == 0) return &e;
  return nullptr;
}

}  // namespace quarn::kit
