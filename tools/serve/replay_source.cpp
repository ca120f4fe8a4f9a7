// SPDX-License-Identifier: Apache-2.0
#include "serve/replay_source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fstream>

namespace z2tools {

// Loads what a replay sends, choosing the loader by the first four bytes of the file. A packet
// capture is reassembled into one connection's byte stream and split into frames, with notes on
// what is missing sent to the log; other files go to load_frame_file. Addresses are held in host
// byte order and are converted to network order here for printing.
std::string endpoint_text(const Ipv4Endpoint& endpoint) {
  in_addr address{};
  address.s_addr = htonl(endpoint.address);
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(endpoint.port);
}

// A file that cannot be opened or has fewer than four bytes gives false, so load_replay passes it
// on to load_frame_file.
bool is_capture_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint8_t head[4] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
  const std::uint32_t magic = get_le32(head);
  // pcap in either byte order, with microsecond or nanosecond times; pcapng's first block.
  for (const std::uint32_t known :
       {0xa1b2c3d4u, 0xd4c3b2a1u, 0xa1b23c4du, 0x4d3cb2a1u, 0x0a0d0d0au}) {
    if (magic == known) return true;
  }
  return false;
}

namespace {

FrameFile load_capture(const std::string& path, const std::optional<Ipv4Endpoint>& connection,
                       Logger& log) {
  CapturedStream captured = read_captured_stream(path, connection);
  const std::string what =
      "'" + path + "', " + endpoint_text(captured.server) + " to " + endpoint_text(captured.client);
  const auto note = [&](const std::string& text, LogLevel level = LogLevel::Warning) {
    log.write(level, "replay", what + ": " + text);
  };
  if (!captured.read_error.empty()) {
    note("reading stopped at a damaged record (" + captured.read_error + ")");
  }

  FrameFile file;
  // Only the bytes are moved out; the gap in the same stream is still read below.
  file.bytes = std::move(captured.stream.bytes);
  const std::size_t end = split_frames(file, "the stream of " + what);
  if (const auto& gap = captured.stream.gap) {
    // The resume offset is the first byte present again, hence the minus one: a gap at 100 that
    // resumes at 150 is reported as bytes 100 to 149.
    std::string text = "gap at byte " + std::to_string(gap->at) + " (bytes " +
                       std::to_string(gap->at) + " to " + std::to_string(gap->resumes - 1) +
                       " were not captured";
    if (captured.short_packets != 0) {
      text += "; " + std::to_string(captured.short_packets) +
              " packets were cut short by the snapshot length";
    }
    note(text + "); the replay stops there");
  }
  // After a gap the stream is already known to stop early, so this note would add nothing.
  if (!captured.ended && !captured.stream.gap) {
    note("the capture holds no FIN or RST of this connection, so it may have stopped early");
  }
  // The split ends after the last whole frame: with 1000 bytes and an end of 990, the last 10 are
  // reported as left out.
  if (end < file.bytes.size()) {
    note("the last " + std::to_string(file.bytes.size() - end) + " bytes, from byte " +
         std::to_string(end) + ", are an incomplete frame and are left out");
  }
  note("replaying " + std::to_string(file.frames.size()) + " frames (" + std::to_string(end) +
           " bytes)",
       LogLevel::Info);
  return file;
}

}  // namespace

FrameFile load_replay(const std::string& path, const std::optional<Ipv4Endpoint>& connection,
                      Logger& log) {
  if (is_capture_file(path)) return load_capture(path, connection, log);
  // Rejected instead of ignored, so that a user does not believe a connection was selected.
  if (connection) {
    throw FileError("--connection picks a connection of a packet capture, and '" + path +
                    "' is a frames file");
  }
  return load_frame_file(path);
}

}  // namespace z2tools
