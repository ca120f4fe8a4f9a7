// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tools as child processes for the log and service tests: a chosen environment and
// working directory, output in files (never a pipe that could fill), waits with deadlines.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zeva2::test {

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory of the built tools, beside the library.
inline std::string built_tools_dir() {
  const std::string library = Z2_LIBRARY_PATH;
  return library.substr(0, library.rfind('/')) + "/tools";
}

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::vector<std::string> unset;          // removed from it
  std::string directory;                   // empty: this process's
  std::string stdin_path = "/dev/null";
};

class ToolProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  // `err_path` may exist already (a test that needs its inode before the start).
  ToolProcess(const Launch& launch, const std::string& out_path, const std::string& err_path)
      : out_path_(out_path), err_path_(err_path) {
    std::vector<std::string> argv_text{launch.program};
    argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto equals = entry.find('=');
      if (equals != std::string::npos) merged[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const std::string& name : launch.unset) merged.erase(name);
    for (const auto& [name, value] : launch.env) merged[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, launch.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (!launch.directory.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions, launch.directory.c_str());
    }
    const int error =
        posix_spawn(&pid_, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << launch.program << ": " << std::strerror(error);
    }
  }
  ~ToolProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool running() const { return pid_ > 0 && !exit_code_; }
  pid_t pid() const { return pid_; }

  // The exit status, or -signal; nullopt while it still runs at the deadline.
  std::optional<int> wait(ms timeout = ms(60000)) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (r < 0 || Clock::now() >= deadline) break;
      std::this_thread::sleep_for(ms(5));
    }
    return exit_code_;
  }

  void signal(int signal_number) {
    if (running()) ::kill(pid_, signal_number);
  }

  std::string out() const { return read_whole_file(out_path_); }
  std::string err() const { return read_whole_file(err_path_); }

  // Polls standard error until `predicate` holds; false at the deadline or when the process
  // ended without it holding.
  template <typename Predicate>
  bool wait_for_err(Predicate predicate, ms timeout = ms(20000)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (predicate(err())) return true;
      if (!running() || Clock::now() >= deadline) return predicate(err());
      wait(ms(0));
      std::this_thread::sleep_for(ms(5));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string out_path_;
  std::string err_path_;
};

// One log line of the tools in text or journal form, split up. (No std::regex: GCC 12 warns
// inside it in the sanitizer builds.)
struct LogLineParts {
  std::string level;    // "INFO", "WARNING", "ERROR"; journal: "3", "4" or "6"
  std::string subject;  // inside the brackets, empty when none
  std::string text;
};

inline bool all_digits(const std::string& text, std::size_t from, std::size_t n) {
  if (text.size() < from + n) return false;
  for (std::size_t i = from; i < from + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

inline std::optional<LogLineParts> split_subject(LogLineParts parts, const std::string& rest) {
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find("] ");
    if (close == std::string::npos) return std::nullopt;
    parts.subject = rest.substr(1, close - 1);
    parts.text = rest.substr(close + 2);
  } else {
    parts.text = rest;
  }
  return parts;
}

// "2027-01-04T06:15:39.123Z LEVEL [subject] text"
inline std::optional<LogLineParts> parse_text_log_line(const std::string& line) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ and a space: 25 characters.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !all_digits(line, i, 1) : line[i] != shape[i]) return std::nullopt;
  }
  const auto space = line.find(' ', shape.size());
  if (space == std::string::npos) return std::nullopt;
  LogLineParts parts;
  parts.level = line.substr(shape.size(), space - shape.size());
  if (parts.level != "INFO" && parts.level != "WARNING" && parts.level != "ERROR") {
    return std::nullopt;
  }
  return split_subject(parts, line.substr(space + 1));
}

// "<N>[subject] text"
inline std::optional<LogLineParts> parse_journal_line(const std::string& line) {
  if (line.size() < 3 || line[0] != '<' || line[2] != '>') return std::nullopt;
  if (line[1] != '3' && line[1] != '4' && line[1] != '6') return std::nullopt;
  LogLineParts parts;
  parts.level = line.substr(1, 1);
  return split_subject(parts, line.substr(3));
}

}  // namespace zeva2::test
