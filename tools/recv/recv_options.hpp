// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/log_line.hpp"
#include "recv/metrics.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2tools {

enum class PrintMode { None, Length, Hex, Text };

struct EndpointOption {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t client_id = 0;
  std::optional<std::string> token_file;
};

// TLS for every endpoint (--tls and the options that imply it); the tool reads the files.
struct TlsOption {
  bool enabled = false;
  std::optional<std::string> ca_file;  // none: the system's trust store
  std::optional<std::string> server_name;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::vector<std::uint8_t>> pin;  // 32 bytes
};

struct RecvOptions {
  std::vector<EndpointOption> endpoints;
  TlsOption tls;
  // Tuning values only; endpoints, callbacks and user_data are filled in by main().
  z2_ezovev_config config{};
  bool polling = false;

  PrintMode print = PrintMode::None;
  bool events = true;
  std::uint64_t status_interval_ms = 1000;  // 0: no status line
  std::uint64_t count = 0;                  // 0: no limit
  std::uint64_t duration_ms = 0;            // 0: no limit
  std::optional<std::string> record_file;
  std::uint64_t record_max_bytes = 0;  // 0: no size limit
  std::uint64_t record_rotate_ms = 0;  // 0: no age limit
  std::uint32_t record_keep = 0;       // 0: every file is kept
  bool check = false;
  bool json = false;
  std::optional<MetricsAddress> metrics;
  LogOptions log;
  std::uint64_t failure_summary_ms = 60000;  // 0: every failed attempt in full

  CommonOptions common;  // --help, --version
};

// Throws UsageError. Every endpoint gets its token file (the per-endpoint one, else the
// general one, else none) and a client id (its position, 1 to 3, unless given).
RecvOptions parse_recv_options(int argc, char** argv);
void print_recv_help(std::FILE* out);

}  // namespace z2tools
