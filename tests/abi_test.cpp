// SPDX-License-Identifier: Apache-2.0
// Guards the shipped binary: the version 1 ABI baseline still holds, and the library is built
// hardened.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "sanitizers.hpp"

namespace {

// Runs the C compiler, nm and readelf through a shell and judges the library by the text they
// print. The helper merges stderr into the result, so a tool's complaints show up in the compared
// text, and closing the pipe waits for the command to end. The ABI tests compile the baseline and
// compare exported symbols as sets of lines; the hardening tests search the tool output and the
// recorded compile commands for marks.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) out += chunk.data();
  return out;
}

// Returns a set, so the order in which nm lists symbols does not matter; blank lines are left out.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

const std::string kLibrary = Z2_LIBRARY_PATH;

}  // namespace

TEST(Abi, BaselineCompilesAgainstTheHeader) {
  const std::string command = std::string(Z2_C_COMPILER) +
                              " -std=c99 -pedantic -Wall " Z2_WERROR_FLAG
                              " -c -o /dev/null -I" Z2_SOURCE_DIR "/include " Z2_SOURCE_DIR
                              "/tests/abi/baseline_v1.c";
  // Warnings fail the test as well as errors, which matters because a C compiler may only warn
  // about an incompatible function pointer.
  EXPECT_EQ(run(command), "") << command;
}

TEST(Abi, EveryBaselineFunctionIsStillExported) {
  std::ifstream file(Z2_SOURCE_DIR "/tests/abi/exported_v1.txt");
  const std::set<std::string> baseline =
      lines_of(std::string(std::istreambuf_iterator<char>(file), {}));
  // A program linked against 1.0.0 asks for NAME@ZEVA2_ROZ_OVUDID_1: the name alone is not
  // enough, the node must still be there too.
  const std::set<std::string> exported =
      lines_of(run("nm -D --defined-only --format=just-symbols " + kLibrary));
  // One name for each of the twelve function pointers in baseline_v1.c. An unreadable list would
  // give an empty set, and the loop below would then pass without checking a name.
  ASSERT_EQ(baseline.size(), 12u);
  for (const std::string& name : baseline) {
    // nm writes @@ for a symbol's default version and @ for an older one kept beside it; a program
    // linked against this node is served by either.
    EXPECT_TRUE(exported.count(name + "@@ZEVA2_ROZ_OVUDID_1") ||
                exported.count(name + "@ZEVA2_ROZ_OVUDID_1"))
        << name;
  }
}

TEST(Hardening, FullRelroNonExecutableStackNoTextRelocations) {
  const std::string dynamic = run("readelf -dW " + kLibrary);
  // Full RELRO takes both marks: BIND_NOW resolves symbols at load time, so that the GNU_RELRO
  // region, checked below, can then be made read-only with the whole offset table in it.
  EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("TEXTREL"), std::string::npos) << "not position independent";

  const std::string segments = run("readelf -lW " + kLibrary);
  EXPECT_NE(segments.find("GNU_RELRO"), std::string::npos);
  std::istringstream in(segments);
  bool found_stack = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("GNU_STACK") == std::string::npos) continue;
    found_stack = true;
    EXPECT_EQ(line.find("RWE"), std::string::npos) << "executable stack: " << line;
  }
  // A missing GNU_STACK header must fail too, since the system may then fall back to an executable
  // stack.
  EXPECT_TRUE(found_stack);
}

TEST(Hardening, StackProtectorAndFortification) {
  // A reference to this function shows that at least one function in the library was built with a
  // stack guard.
  EXPECT_NE(run("nm -D --undefined-only " + kLibrary).find("__stack_chk_fail"), std::string::npos);

  // Fortification leaves no mark on a binary whose buffers have no compile-time size, so the
  // build's own record of its compile commands is the evidence.
  const std::string library_dir = kLibrary.substr(0, kLibrary.rfind('/'));
  std::ifstream commands(library_dir + "/compile_commands.json");
  const std::string text{std::istreambuf_iterator<char>(commands), {}};
  ASSERT_FALSE(text.empty());
  std::istringstream in(text);
  int library_units = 0;
  for (std::string line; std::getline(in, line);) {
    // Only commands that mention z2_objects are held to the flags below; other entries are passed
    // over.
    if (line.find("\"command\"") == std::string::npos ||
        line.find("z2_objects") == std::string::npos) {
      continue;
    }
    ++library_units;
    EXPECT_NE(line.find("-fstack-protector-strong"), std::string::npos) << line;
    EXPECT_NE(line.find("-fPIC"), std::string::npos) << line;
#ifndef Z2_TEST_SANITIZED
    // A sanitized build is excused from this flag only; the two above are still required.
    EXPECT_NE(line.find("-D_FORTIFY_SOURCE=2"), std::string::npos) << line;
#endif
  }
  // Keeps the loop from passing on nothing, for example when z2_objects is renamed and no command
  // matches any more.
  EXPECT_GT(library_units, 10);
}
