// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "common/log_line.hpp"
#include "serve/capture.hpp"

namespace z2tools {

enum class FaultKind { None, Close, Reset, Stall, Oversize, Trickle };

const char* fault_name(FaultKind kind);

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::vector<std::uint16_t> ports;  // empty: one listener on a free port
  // What listen() is given; the kernel takes at most net.core.somaxconn of it.
  std::uint32_t backlog = 4096;
  std::optional<std::string> token_file;
  std::uint32_t token_timeout_ms = 3000;
  // TLS: every connection speaks TLS with this certificate chain and key; with a client CA it
  // also requires a client certificate signed by it.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> tls_client_ca;

  std::uint64_t count = 0;  // frames per connection; 0: no limit
  std::uint64_t rate = 0;   // frames per second per connection; 0: as fast as the peer reads
  Range size{64, 64};
  std::uint64_t seed = 1;
  std::optional<std::string> replay_file;
  std::optional<Ipv4Endpoint> connection;  // which connection of a captured replay_file
  bool loop = false;

  FaultKind fault = FaultKind::None;
  std::optional<std::uint64_t> fault_after_frames;
  std::optional<std::uint64_t> fault_after_ms;
  std::uint32_t trickle_interval_ms = 10;
  std::uint32_t oversize_length = 1001;
  std::uint64_t refuse = 0;

  LogOptions log;

  CommonOptions common;  // --help, --version
};

// Throws UsageError.
ServeOptions parse_serve_options(int argc, char** argv);
void print_serve_help(std::FILE* out);

}  // namespace z2tools
