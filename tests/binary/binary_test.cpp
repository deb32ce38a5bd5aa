// SPDX-License-Identifier: MIT
// What the built binary exports, links and is hardened with, read off the
// file itself.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "subject.h"

namespace quarn::testing {
namespace {

// The standard output of running COMMAND in a shell.
std::string command_output(const std::string& command) {
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return text;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
    text.append(chunk.data(), n);
  return text;
}

TEST(Binary, ExportsExactlyTheNamesToolsLookUp) {
  const std::string symbols = command_output("readelf --dyn-syms -W " + subject_path());
  ASSERT_FALSE(symbols.empty()) << "readelf failed";
  struct row {
    const char* name;
    const char* type;
  };
  for (row one : {row{"op_block", "FUNC"}, row{"exec_handler", "FUNC"},
                  row{"random_handler", "FUNC"}, row{"exec_exe", "OBJECT"},
                  row{"exec_argv", "OBJECT"}, row{"exec_envp", "OBJECT"}}) {
    SCOPED_TRACE(one.name);
    bool found = false;
    size_t start = 0;
    while (start < symbols.size()) {
      size_t end = symbols.find('\n', start);
      std::string line = symbols.substr(start, end - start);
      start = end == std::string::npos ? symbols.size() : end + 1;
      if (line.size() < strlen(one.name) ||
          line.compare(line.size() - strlen(one.name), std::string::npos, one.name) != 0 ||
          line[line.size() - strlen(one.name) - 1] != ' ')
        continue;
      found = true;
      EXPECT_NE(line.find(one.type), std::string::npos) << line;
      EXPECT_NE(line.find("GLOBAL"), std::string::npos) << line;
      EXPECT_EQ(line.find(" UND "), std::string::npos) << "defined here: " << line;
    }
    EXPECT_TRUE(found) << "missing from the dynamic symbol table";
  }
  // Mangled C++ names stay internal.
  EXPECT_EQ(symbols.find(" _Z"), std::string::npos);
}

TEST(Binary, LinksOnlyTheCLibraryAndHasNoStaticConstructors) {
  const std::string libraries = command_output("ldd " + subject_path());
  ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libstdc++"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libgcc_s"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libm."), std::string::npos) << libraries;

  // The only start-up function is the C run-time's own frame_dummy: one
  // pointer in .init_array.
  const std::string header = command_output("readelf -hW " + subject_path());
  const unsigned pointer = header.find("ELF64") != std::string::npos ? 8 : 4;
  const std::string sections = command_output("readelf -SW " + subject_path());
  size_t at = sections.find(".init_array");
  ASSERT_NE(at, std::string::npos);
  std::string line = sections.substr(at, sections.find('\n', at) - at);
  char name[32];
  char type[32];
  unsigned long address, offset, size;
  ASSERT_EQ(sscanf(line.c_str(), "%31s %31s %lx %lx %lx", name, type, &address,
                   &offset, &size),
            5)
      << line;
  EXPECT_EQ(size, pointer) << line;
}

// The first line of TEXT that contains KEY, or "" if none does.
std::string line_with(const std::string& text, const char* key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// The checked libc calls the program can get from the toolchain that built
// it, which is this build's: the compiler, the build type and the flags are
// the ones this file is compiled with, and the 32-bit program gets the same.
struct checked_calls {
  std::string toolchain;           // what decided, for the test's output
  std::vector<const char*> names;  // the dynamic symbols to expect
};
checked_calls expected_checked_calls() {
  checked_calls expected;
#if defined(__clang__)
  expected.toolchain = "clang " + std::to_string(__clang_major__) + "." +
                       std::to_string(__clang_minor__);
#elif defined(__GNUC__)
  expected.toolchain = "GCC " + std::to_string(__GNUC__) + "." +
                       std::to_string(__GNUC_MINOR__);
#else
  expected.toolchain = "an unknown compiler";
#endif
  expected.toolchain += std::string(", build type ") + QUARN_BUILD_TYPE;
  // The stack protector is a code generation flag: every build has it.
  expected.names.push_back("__stack_chk_fail");
#if defined(__OPTIMIZE__)
  // Fortified calls need an optimising build; the va_list ones are fortified
  // by both compilers.
  expected.toolchain += ", optimised: fortified calls";
  expected.names.push_back("__vsnprintf_chk");
  expected.names.push_back("__vasprintf_chk");
#if !defined(__clang__)
  // glibc's checked variadic calls (snprintf, printf) in C++ need GCC's
  // __builtin_va_arg_pack, which clang lacks.
  expected.names.push_back("__snprintf_chk");
#endif
#else
  expected.toolchain += ", not optimised: no fortified calls";
#endif
  return expected;
}

TEST(Binary, IsHardened) {
  const checked_calls expected = expected_checked_calls();
  // Said in every run (ctest -V) and with every failure.
  std::printf("hardening expected of %s\n", expected.toolchain.c_str());
  SCOPED_TRACE("expectations of " + expected.toolchain);
  const std::string program = command_output("readelf -lW " + subject_path());
  EXPECT_NE(program.find("Elf file type is DYN (Position-Independent Executable"),
            std::string::npos)
      << "position-independent";
  EXPECT_NE(program.find("GNU_RELRO"), std::string::npos) << "relocations read-only";
  const std::string dynamic = command_output("readelf -dW " + subject_path());
  EXPECT_NE(line_with(dynamic, "(FLAGS)").find("BIND_NOW"), std::string::npos)
      << dynamic;
  EXPECT_NE(line_with(dynamic, "(FLAGS_1)").find("Flags: NOW PIE"), std::string::npos)
      << dynamic;
  // The checked variants the fortified headers and the stack protector call.
  const std::string symbols = command_output("readelf --dyn-syms -W " + subject_path());
  for (const char* name : expected.names)
    EXPECT_NE(symbols.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace quarn::testing
