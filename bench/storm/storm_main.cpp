// SPDX-License-Identifier: Apache-2.0
// Reconnect storm: hundreds of endpoints in a few processes against one z2-serve that goes
// away for two seconds, and what such processes hold while idle. Prints Markdown tables.
//
//   z2_bench_storm [--quick] [--only accept|storm|holdings] [--serve PATH]
//
// The same program, started with --clients, is one of the client processes.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "report.hpp"
#include "storm.hpp"

namespace z2storm {

// Holds the entry point for both roles of the program, with the clock and the fatal exit they
// share. main looks for --clients first and, if it is there, hands the whole command line to
// clients_role, which fills a ClientsPlan and stays in run_clients until that returns. Otherwise
// it parses the report options and runs the selected reports in the order accept, storm, holdings.
// The clock is monotonic and common to the processes of one machine, so event times printed by a
// client process can be compared with times taken here.
std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void die(const std::string& what) {
  std::fprintf(stderr, "z2_bench_storm: %s\n", what.c_str());
  std::exit(1);
}

namespace {

std::size_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Refuses text without digits and text with anything after them: "12x" stops at the x and ends
  // the program.
  if (end == text || *end != '\0') die(std::string("not a number: ") + text);
  return static_cast<std::size_t>(v);
}

int clients_role(int argc, char** argv) {
  ClientsPlan plan;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i itself, so the loop's own ++i then steps past the value to the next option.
    const auto value = [&] {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--clients") {
      plan.clients = number(value());
    } else if (a == "--first-client") {
      plan.first_client = number(value());
    } else if (a == "--first-endpoint") {
      plan.first_endpoint = number(value());
    } else if (a == "--each") {
      plan.endpoints_each = number(value());
    } else if (a == "--ports") {
      std::istringstream list(value());
      std::string port;
      // "9000,9001" adds two ports, in that order.
      while (std::getline(list, port, ',')) {
        plan.ports.push_back(static_cast<std::uint16_t>(number(port.c_str())));
      }
    } else if (a == "--polling") {
      plan.polling = true;
    } else {
      die("unknown argument " + a);
    }
  }
  // run_clients picks ports by a remainder of the list's size, so an empty list would divide by
  // zero.
  if (plan.ports.empty()) die("--ports is required");
  return run_clients(plan);
}

}  // namespace

}  // namespace z2storm

int main(int argc, char** argv) {
  using namespace z2storm;
  for (int i = 1; i < argc; ++i) {
    // This scan has to come before the report options are parsed, since that loop ends with the
    // usage text on any client option.
    if (std::strcmp(argv[i], "--clients") == 0) return clients_role(argc, argv);
  }
  bool quick = false;
  std::string only;
  std::string serve = Z2_SERVE_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--serve" && i + 1 < argc) {
      serve = argv[++i];
    } else {
      die("usage: z2_bench_storm [--quick] [--only accept|storm|holdings] [--serve PATH]");
    }
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program through /proc/self/exe");
  // readlink writes no terminator; the size passed above leaves one byte free for it.
  self[n] = '\0';
  // Line buffering lets finished lines out at once even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (only.empty() || only == "accept") {
    std::printf("#### z2-serve's own accept rate\n\n");
    report_accept_rate(serve, quick);
  }
  if (only.empty() || only == "storm") {
    std::printf("#### Reconnect storm after a clean stop\n\n");
    report_storm(serve, self, quick, SIGTERM);
    std::printf("#### Reconnect storm after a crash\n\n");
    report_storm(serve, self, quick, SIGKILL);
  }
  if (only.empty() || only == "holdings") {
    std::printf("#### What a process of many endpoints holds\n\n");
    report_holdings(serve, self, quick);
  }
  return 0;
}
