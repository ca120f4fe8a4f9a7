// SPDX-License-Identifier: Apache-2.0
#pragma once

// What --replay sends: a file written by z2-recv --record, or the server's stream of one TCP
// connection in a packet capture.

#include <cstdio>
#include <optional>
#include <string>

#include "common/log_line.hpp"
#include "common/wire.hpp"
#include "serve/capture.hpp"

namespace z2tools {

// True when the file begins as a pcap or pcapng capture does. A frames file never can: its
// first four bytes, read as a length, would be far above the payload limit.
bool is_capture_file(const std::string& path);

// `connection` picks a capture's connection (read_captured_stream); a frames file has none to
// pick. What a capture held, and where its stream stopped, is written to `log`. Throws
// FileError.
FrameFile load_replay(const std::string& path, const std::optional<Ipv4Endpoint>& connection,
                      Logger& log);

}  // namespace z2tools
