// SPDX-License-Identifier: Apache-2.0
#pragma once

// The live status line: one segment per endpoint with its state, message and byte rates,
// drops and queue depth, shortened step by step to fit the terminal.

#include <cstdint>
#include <string>
#include <vector>

#include "recv/summary.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2tools {

class StatusLine {
 public:
  // Rates are measured between two renders; the first from `start_ns`.
  StatusLine(std::size_t endpoints, std::uint64_t start_ns);

  // At most `width` characters (0: no limit): the full form if it fits, else shorter forms,
  // else the shortest cut at `width`.
  std::string render(const std::vector<EndpointReport>& now, std::uint64_t now_ns,
                     std::size_t width);

 private:
  std::vector<z2_ezovev_stats> previous_;
  std::uint64_t start_ns_;
  std::uint64_t previous_ns_;
};

}  // namespace z2tools
