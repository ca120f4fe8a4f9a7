// SPDX-License-Identifier: Apache-2.0
#pragma once

// Processes for the simulated-network cases: a command run to its end, and a child whose output
// is read line by line while it runs. Every one of them dies with the test: a test killed in the
// middle of a case leaves no server or client running, and none of them holds the standard
// output or error that ctest reads, so ctest sees the end at once.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zeva2::test::netsim {

using std::chrono::milliseconds;

// Starts argv[0] (a path) with the given descriptors as its standard input, output and error.
// The kernel sends PR_SET_PDEATHSIG when the thread that forked the child ends, not the process,
// so only the main thread, which lives as long as the test, may start children.
inline pid_t start_process(const std::vector<std::string>& argv, int input, int output, int error) {
  if (::gettid() != ::getpid()) throw std::logic_error("children start from the main thread");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test has other threads.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(126);
    // A parent that ended before the prctl() sends no signal any more.
    if (::getppid() != parent) ::_exit(126);
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command to its end; its status and what it printed on either output.
inline std::pair<int, std::string> run(const std::string& command) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = start_process({"/bin/sh", "-c", command}, null, out[1], out[1]);
  } catch (const std::exception&) {
    pid = -1;
  }
  ::close(null);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (pid < 0) return {-1, "cannot start /bin/sh"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {exit_status(status), output};
}

// A child process whose standard output is read line by line as it comes; its standard input
// stays open until close_input(), which is how a driver is told to stop. Its standard error goes
// to the file `error_path`, so that the test's own stays with the test; with no path it joins
// the standard output, as a test's do under ctest.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::string error_path)
      : error_path_(std::move(error_path)) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    const int error = error_path_.empty() ? -1
                                          : ::open(error_path_.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    try {
      if (error < 0 && !error_path_.empty()) throw std::runtime_error("cannot open " + error_path_);
      pid_ = start_process(argv, in[0], out[1], error < 0 ? out[1] : error);
    } catch (...) {
      for (const int fd : {in[0], in[1], out[0], out[1], error})
        if (fd >= 0) ::close(fd);
      throw;
    }
    if (error >= 0) ::close(error);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_input();
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  void kill() { ::kill(pid_, SIGKILL); }
  // The exit status, or -1 for a signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return exit_status(status);
  }
  // What the child wrote to its standard error so far (nothing when it joins the output).
  std::string error_text() const {
    if (error_path_.empty()) return {};
    std::ifstream in(error_path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until some line satisfies `match`; that line, or nothing after `timeout`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string& l : lines_) {
        if (match(l)) {
          found = l;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // Whether the standard output ended (every holder of its pipe gone) within `timeout`.
  bool wait_end(milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline = 0;
      while ((newline = pending.find('\n')) != std::string::npos) {
        {
          const std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, newline));
        }
        changed_.notify_all();
        pending.erase(0, newline + 1);
      }
    }
    ::close(fd);
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  std::string error_path_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool waited_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace zeva2::test::netsim
