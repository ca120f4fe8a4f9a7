// SPDX-License-Identifier: Apache-2.0
#pragma once

// The three tables of the benchmark, each printed as Markdown on standard output.

#include <string>

namespace z2storm {

// How fast z2-serve itself takes a burst of connections, so that the storm's figures are
// the library's and not the server's.
void report_accept_rate(const std::string& serve, bool quick);
// `stop_signal` takes the server away: SIGTERM for a clean stop, SIGKILL for a crash.
void report_storm(const std::string& serve, const std::string& self, bool quick, int stop_signal);
// Threads, memory, descriptors and idle wake-ups of one process at 100, 300 and 1000 endpoints.
void report_holdings(const std::string& serve, const std::string& self, bool quick);

}  // namespace z2storm
