// SPDX-License-Identifier: Apache-2.0
#pragma once

// Child processes with pipes on their standard input and output, and what /proc says they hold.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace z2storm {

class Child {
 public:
  // Standard input and output are pipes to this process; standard error is inherited unless
  // `quiet`, when it goes to /dev/null.
  Child(const std::vector<std::string>& argv, bool quiet);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int output() const { return out_; }
  // Ends the child's standard input: the clients role stops and exits.
  void close_input();
  void signal(int number);
  int wait();
  // Reads one line of output, waiting at most `timeout_ms`; dies without one.
  std::string read_line(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A z2-serve on loopback, its ports read from its first line.
class Server {
 public:
  Server(const std::string& program, const std::vector<std::string>& options);
  std::vector<std::uint16_t> ports;
  Child process;
};

struct ProcessFigures {
  long threads = 0;
  double resident_mib = 0;
  double virtual_mib = 0;
  long descriptors = 0;
  long cpu_ticks = 0;           // user and system, in clock ticks
  long voluntary_switches = 0;  // over every thread: each is a sleep that ended
};
ProcessFigures read_figures(pid_t pid);

}  // namespace z2storm
