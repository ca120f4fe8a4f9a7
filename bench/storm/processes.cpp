// SPDX-License-Identifier: Apache-2.0
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "storm.hpp"

// Starts child processes connected through pipes, reads their output by lines, and samples their
// resource use from /proc. A Child owns one process and the parent's two pipe ends until it is
// destroyed; Server builds on it by taking its ports from the first line printed. The process id
// is dropped once the child is reaped, which turns later signals and waits into no-ops.
extern char** environ;

namespace z2storm {

Child::Child(const std::vector<std::string>& argv, bool quiet) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of children started later. An inherited write end would
  // hold this child's input open after close_input(). The copies made by dup2 below do survive the
  // exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> text = argv;
  std::vector<char*> args;
  // The pointers refer into text, which must stay unchanged until the spawn returns.
  for (std::string& a : text) args.push_back(a.data());
  args.push_back(nullptr);
  const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) die("cannot start " + argv[0] + ": " + std::strerror(error));
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed in this process by now; keeping out[1] would prevent end of file
  // from showing on out_.
  in_ = in[1];
  out_ = out[0];
}

// Kills without notice, so a child that should finish cleanly must be waited for beforehand.
Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  close_input();
  if (out_ >= 0) ::close(out_);
}

void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Returns the exit code, or the negated signal number, such as -9 after SIGKILL; 0 if there is no
// child left to wait for.
int Child::wait() {
  if (pid_ <= 0) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string Child::read_line(int timeout_ms) {
  const std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1'000'000;
  for (;;) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      // Text after the newline stays in pending_ for the next call; a caller reading output()
      // directly would not see it.
      pending_.erase(0, newline + 1);
      return line;
    }
    const std::int64_t left = deadline - now_ns();
    pollfd p{out_, POLLIN, 0};
    // Rounding up keeps a remainder below 1 ms from becoming a zero timeout and a busy loop.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) {
      die("no line from a child within " + std::to_string(timeout_ms) + " ms");
    }
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) die("a child closed its output");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

Server::Server(const std::string& program, const std::vector<std::string>& options)
    : process(
          [&] {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), options.begin(), options.end());
            return argv;
          }(),
          true) {
  std::istringstream line(process.read_line(10000));
  unsigned port = 0;
  while (line >> port) ports.push_back(static_cast<std::uint16_t>(port));
  if (ports.empty()) die("z2-serve printed no ports");
}

namespace {

// The number is parsed up to the first non-digit, so "VmRSS: 2048 kB" gives 2048. A missing file
// or field gives 0.
long status_field(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

template <typename F>
void for_each_entry(const std::string& dir, F f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') f(std::string(e->d_name));
  }
  ::closedir(d);
}

}  // namespace

// The process must still exist while this runs.
ProcessFigures read_figures(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  f.threads = status_field(base + "/status", "Threads");
  f.resident_mib = static_cast<double>(status_field(base + "/status", "VmRSS")) / 1024.0;
  f.virtual_mib = static_cast<double>(status_field(base + "/status", "VmSize")) / 1024.0;
  for_each_entry(base + "/fd", [&](const std::string&) { ++f.descriptors; });
  for_each_entry(base + "/task", [&](const std::string& task) {
    f.voluntary_switches +=
        status_field(base + "/task/" + task + "/status", "voluntary_ctxt_switches");
  });
  // utime and stime are fields 14 and 15, counted after the parenthesised command name.
  std::ifstream stat(base + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces or parentheses, so the search is for the last one;
  // skipping it and a space leaves field 3 first.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) f.cpu_ticks += std::stol(field);
  }
  return f;
}

}  // namespace z2storm
