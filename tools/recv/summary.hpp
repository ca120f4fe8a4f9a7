// SPDX-License-Identifier: Apache-2.0
#pragma once

// The statistics summary at the end of a run, as a table or JSON.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "recv/sequence_check.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2tools {

struct EndpointReport {
  std::uint32_t client_id = 0;
  std::string host;
  std::uint16_t port = 0;
  z2_ezovev_stats stats{};
  std::uint32_t state = 0;             // last Z2_EZOVEV_STATE_* seen; 0 before any
  std::uint64_t connections = 0;       // CONNECTED states seen
  bool connected_at_stop = false;      // the connection was up when the run ended
  const CheckResult* check = nullptr;  // null without --check
};

struct RunReport {
  double duration_s = 0;
  std::uint64_t messages_handled = 0;  // printed, recorded and checked
  std::string last_error;
  std::vector<EndpointReport> endpoints;
};

const char* state_name(std::uint32_t state);

void print_table(std::FILE* out, const RunReport& report);
void print_json(std::FILE* out, const RunReport& report);

}  // namespace z2tools
