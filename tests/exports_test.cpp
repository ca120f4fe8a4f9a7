// SPDX-License-Identifier: Apache-2.0
// The shipped binary's interface: which symbols it exports, its soname, and a public header
// that C programs of either common standard can include.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

// Judges the library from outside, by running nm, readelf and a C compiler as child processes and
// checking their exit status and text; no library function is called in this process. Every
// command goes through run(), which folds the outcome into one CommandResult. The two symbol and
// soname tests stop on a non-zero status, since the text would not be worth parsing, and then read
// it line by line. The header test writes a C source into a ScratchDir and compiles it once per
// standard. The Z2_ macros spliced between string literals must themselves expand to string
// literals.
struct CommandResult {
  int status = -1;  // exit status, or -1 when the command could not run or was killed
  std::string output;
};

// The command is handed to a shell, so callers quote paths themselves. popen captures only
// standard output, hence the redirection that brings error messages into the same text.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  // Reads to end of file before pclose, so the child can finish writing. fgets takes at most 4095
  // characters at a time, and appending rejoins a longer line.
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
    result.output += chunk.data();
  }
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code, so it must be unpacked; a child killed by a
  // signal leaves the -1 in place.
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// Each export with the version node that brought it: the twelve of 1.0 stay at theirs, so a
// program built for 1.0 binds as before, and the TLS functions of 1.1 sit at a node of their
// own, so a program that calls them fails to load on a 1.0 library.
const std::map<std::string, std::string>& expected_exports() {
  static const std::map<std::string, std::string> names = {
      {"z2_ezovev_get_abi_version", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_result_string", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_config_init", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_endpoint_config_init", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_stats_init", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_create", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_start", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_stop", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_destroy", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_read", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_get_stats", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_copy_last_error", "ZEVA2_ROZ_OVUDID_1"},
      {"z2_ezovev_tls_config_init", "ZEVA2_ROZ_OVUDID_1.1"},
      {"z2_ezovev_create_tls", "ZEVA2_ROZ_OVUDID_1.1"},
  };
  return names;
}

// The linker adds one absolute symbol per version node, which is all the table may hold
// besides the functions.
const std::set<std::string> kVersionNodes = {"ZEVA2_ROZ_OVUDID_1", "ZEVA2_ROZ_OVUDID_1.1"};

TEST(Exports, DynamicSymbolTableHoldsEachFunctionAtItsVersionNode) {
  const CommandResult nm = run("nm -D --defined-only " Z2_LIBRARY_PATH);
  ASSERT_EQ(nm.status, 0) << nm.output;

  std::map<std::string, std::string> defined;
  std::set<std::string> nodes;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    if (!(fields >> address >> type >> symbol)) continue;
    if (kVersionNodes.count(symbol) != 0) {
      EXPECT_EQ(type, "A") << "the version node's own symbol should be absolute";
      nodes.insert(symbol);
      continue;
    }
    // nm prints NAME@@NODE for a symbol's default version, NAME@NODE for an older one.
    const auto at = symbol.find("@@");
    const std::string name = symbol.substr(0, at);
    defined[name] = at == std::string::npos ? "" : symbol.substr(at + 2);
    if (name.rfind("z2_ezovev_", 0) == 0) {
      EXPECT_EQ(type, "T") << name << " should be a function in the text section";
    }
  }
  EXPECT_EQ(nodes, kVersionNodes) << nm.output;
  EXPECT_EQ(defined, expected_exports());
}

TEST(Exports, TheNewNodeInheritsTheFirst) {
  const CommandResult readelf = run("readelf -V " Z2_LIBRARY_PATH);
  ASSERT_EQ(readelf.status, 0) << readelf.output;
  // The definition of 1.1 names 1.0 as its parent on the line after it.
  const auto node = readelf.output.find("Name: ZEVA2_ROZ_OVUDID_1.1");
  ASSERT_NE(node, std::string::npos) << readelf.output;
  const auto next = readelf.output.find('\n', node);
  EXPECT_NE(readelf.output.find("Parent 1: ZEVA2_ROZ_OVUDID_1\n", next), std::string::npos)
      << readelf.output;
}

TEST(Exports, SonameCarriesTheMajorVersion) {
  const CommandResult readelf = run("readelf -d " Z2_LIBRARY_PATH);
  ASSERT_EQ(readelf.status, 0) << readelf.output;
  std::string soname;
  std::istringstream lines(readelf.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(SONAME)") == std::string::npos) continue;
    const auto open = line.find('[');
    // When no '[' was found, this search starts at npos and also finds nothing, so soname stays
    // empty and the final check fails.
    const auto close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      soname = line.substr(open + 1, close - open - 1);
    }
  }
  EXPECT_EQ(soname, "zeva2_roz_ovudid.so.1");
}

// A scratch directory for generated sources, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/z2_exports_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer. On failure
    // path_ stays empty, which tests must check before using it.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (!path_.empty()) run("rm -rf '" + path_ + "'");
  }
  // A copy would have a second destructor removing the same directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Exports, PublicHeaderCompilesAsStrictC) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string source = dir.path() + "/uses_header.c";
  {
    std::ofstream out(source);
    // Included twice to exercise the include guard; every record and function is touched.
    out << "#include \"zeva2_roz_ovudid.h\"\n"
           "#include \"zeva2_roz_ovudid.h\"\n"
           "static void on_message(void* u, uint32_t id, const uint8_t* d, uint32_t n) {\n"
           "  (void)u; (void)id; (void)d; (void)n;\n"
           "}\n"
           "int uses_header(void) {\n"
           "  z2_ezovev_config config;\n"
           "  z2_ezovev_endpoint_config endpoint;\n"
           "  z2_ezovev_stats stats;\n"
           "  z2_ezovev* handle = NULL;\n"
           "  char text[8];\n"
           "  uint8_t buffer[16];\n"
           "  uint32_t length = 0;\n"
           "  z2_ezovev_config_init(&config);\n"
           "  z2_ezovev_endpoint_config_init(&endpoint);\n"
           "  z2_ezovev_stats_init(&stats);\n"
           "  config.endpoints = &endpoint;\n"
           "  config.endpoint_count = 1;\n"
           "  config.message_callback = on_message;\n"
           "  if (z2_ezovev_create(&config, &handle) != Z2_EZOVEV_OK) return -1;\n"
           "  (void)z2_ezovev_start(handle);\n"
           "  (void)z2_ezovev_read(handle, 0, buffer, sizeof buffer, &length, 0);\n"
           "  (void)z2_ezovev_get_stats(handle, 0, &stats);\n"
           "  (void)z2_ezovev_copy_last_error(handle, text, sizeof text);\n"
           "  (void)z2_ezovev_stop(handle);\n"
           "  (void)z2_ezovev_destroy(handle);\n"
           "  {\n"
           "    z2_ezovev_tls_config tls;\n"
           "    const z2_ezovev_tls_config* per_endpoint[1];\n"
           "    z2_ezovev_tls_config_init(&tls);\n"
           "    tls.flags = Z2_EZOVEV_TLS_SYSTEM_TRUST;\n"
           "    per_endpoint[0] = &tls;\n"
           "    if (z2_ezovev_create_tls(&config, per_endpoint, &handle, text, sizeof text) ==\n"
           "        Z2_EZOVEV_TLS_FAILED) return -2;\n"
           "  }\n"
           "  return (int)z2_ezovev_get_abi_version() +\n"
           "         (int)z2_ezovev_result_string(Z2_EZOVEV_QUEUE_FULL)[0];\n"
           "}\n";
  }
  for (const char* standard : {"c99", "c11"}) {
    SCOPED_TRACE(standard);
    const std::string command = std::string(Z2_C_COMPILER) + " -std=" + standard +
                                " -pedantic -Wall -Wextra " Z2_WERROR_FLAG
                                " -fsyntax-only -I'" Z2_SOURCE_DIR "/include' '" +
                                source + "'";
    const CommandResult compiled = run(command);
    EXPECT_EQ(compiled.status, 0) << command << "\n" << compiled.output;
    EXPECT_EQ(compiled.output, "") << command;
  }
}

}  // namespace
