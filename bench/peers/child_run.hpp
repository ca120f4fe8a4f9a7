// SPDX-License-Identifier: Apache-2.0
// One measurement in a fresh child process of this same program, whose loader finds the library
// under test first (LD_LIBRARY_PATH names its folder): both libraries of a comparison run under
// the same benchmark binary, and no run inherits another's threads, pages or sockets.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.hpp"

extern char** environ;

namespace z2bench {

// The file the running process loaded the library from.
inline std::string loaded_library_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&z2_ezovev_config_init), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  char resolved[PATH_MAX];
  return ::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
}

inline std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

inline std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) die_errno("readlink /proc/self/exe");
  path[n] = '\0';
  return path;
}

// Runs this program with `args` and the library of `library_folder`; returns what it wrote on
// stdout and stderr, or an empty text when it failed or ran past `limit_ms` (it is killed then).
inline std::string run_child(const std::string& library_folder,
                             const std::vector<std::string>& args, int limit_ms = 60000) {
  const std::string exe = own_executable();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("LD_LIBRARY_PATH=" + library_folder);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die_errno("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child's complaints (and the loader's, about a library without symbol versions) come
  // along, and are shown only when the run fails.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    errno = spawned;
    die_errno("posix_spawn");
  }
  std::string text;
  const std::int64_t deadline = now_ns() + std::int64_t{limit_ms} * 1000000;
  bool late = false;
  for (;;) {
    const std::int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms, 1000))) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) {
    std::fprintf(stderr, "bench: a child ran past %d ms and was killed\n", limit_ms);
    return "";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: a child failed:\n%s\n", text.c_str());
    return "";
  }
  return text;
}

// The value of "name=value" in a child's output; negative when absent.
inline double child_value(const std::string& text, const std::string& name) {
  const std::string key = name + "=";
  std::size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n')
      return std::strtod(text.c_str() + pos + key.size(), nullptr);
    pos += key.size();
  }
  return -1;
}
inline std::string child_text(const std::string& text, const std::string& name) {
  const std::string key = "\n" + name + "=";
  const std::string padded = "\n" + text;
  const std::size_t pos = padded.find(key);
  if (pos == std::string::npos) return "";
  const std::size_t begin = pos + key.size();
  return padded.substr(begin, padded.find('\n', begin) - begin);
}

}  // namespace z2bench
