// The C example in the README must keep compiling, linking and running against the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string first_c_block(const std::string& markdown) {
  const std::string open = "```c\n";
  const auto start = markdown.find(open);
  if (start == std::string::npos) return {};
  const auto end = markdown.find("```", start + open.size());
  return markdown.substr(start + open.size(), end - start - open.size());
}

}  // namespace

TEST(ReadmeExample, CompilesAsC99AndRuns) {
  std::ifstream readme(std::string(Z2_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << readme.rdbuf();
  const std::string code = first_c_block(text.str());
  ASSERT_FALSE(code.empty()) << "README has no C example";

  const std::string dir = testing::TempDir();
  const std::string source = dir + "/readme_example.c";
  const std::string binary = dir + "/readme_example";
  std::ofstream(source) << code;

  const std::string library = Z2_LIBRARY_PATH;
  const std::string library_dir = library.substr(0, library.rfind('/'));
  const std::string compile = std::string(Z2_C_COMPILER) +
                              " " Z2_SANITIZER_FLAGS
                              " -std=c99 -pedantic -Wall -Wextra " Z2_WERROR_FLAG
                              " -I" Z2_SOURCE_DIR "/include -o " +
                              binary + " " + source + " " + library + " -Wl,-rpath," + library_dir;
  ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
  // Nothing listens on the example's port: it connects, retries and stops cleanly.
  ASSERT_EQ(std::system((binary + " > /dev/null").c_str()), 0);
}
