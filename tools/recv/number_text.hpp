// SPDX-License-Identifier: Apache-2.0
#pragma once

// Numbers as the status line and the summary show them.

#include <cstdio>
#include <string>

namespace z2tools {

inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// 950, 12.3k, 4.56M
inline std::string count_text(double value) {
  if (value >= 1e6) return format("%.2fM", value / 1e6);
  if (value >= 1e4) return format("%.1fk", value / 1e3);
  return format("%.0f", value);
}

}  // namespace z2tools
