// SPDX-License-Identifier: Apache-2.0
// The README shows examples/receive.c whole; the two must not drift apart, and the program
// must keep compiling as strict C99 against the library. (tests/readme_steps.sh runs it.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A file that cannot be opened yields an empty string and no error; for the README, the non-empty
// check on the block then fails.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_c_block(const std::string& markdown) {
  const std::string open = "```c\n";
  const auto start = markdown.find(open);
  if (start == std::string::npos) return {};
  // The search starts past the opening fence, whose own backticks would otherwise match at once.
  // Without a closing fence `end` is npos, the count reaches past the text, and substr stops at
  // the text's end.
  const auto end = markdown.find("```", start + open.size());
  return markdown.substr(start + open.size(), end - start - open.size());
}

}  // namespace

TEST(ReadmeExample, IsExamplesReceiveCWhole) {
  const std::string block = first_c_block(read_text(std::string(Z2_SOURCE_DIR) + "/README.md"));
  ASSERT_FALSE(block.empty()) << "README has no C example";
  EXPECT_EQ(block, read_text(std::string(Z2_SOURCE_DIR) + "/examples/receive.c"));
}

TEST(ReadmeExample, CompilesAsStrictC99AgainstTheLibrary) {
  const std::string binary = testing::TempDir() + "/readme_receive";
  const std::string library = Z2_LIBRARY_PATH;
  // This directory goes into the program's run path, so that a shared library there is found when
  // the program starts, without any environment setting.
  const std::string library_dir = library.substr(0, library.rfind('/'));
  const std::string compile =
      std::string(Z2_C_COMPILER) +
      " " Z2_SANITIZER_FLAGS " -std=c99 -pedantic -Wall -Wextra " Z2_WERROR_FLAG " -I" Z2_SOURCE_DIR
      "/include -o " +
      binary + " " Z2_SOURCE_DIR "/examples/receive.c " + library + " -Wl,-rpath," + library_dir;
  ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
}
