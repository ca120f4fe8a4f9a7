// SPDX-License-Identifier: Apache-2.0
#pragma once

// Packet captures written byte by byte, so that a test decides every segment a capture holds:
// classic pcap or pcapng, each packet one TCP segment over IPv4, in Ethernet or raw IP frames.

#include <cstdint>
#include <vector>

namespace zeva2::test {

struct TcpPacket {
  std::uint32_t from_address;  // host byte order
  std::uint16_t from_port;
  std::uint32_t to_address;
  std::uint16_t to_port;
  std::uint32_t sequence;
  std::uint8_t flags;
  std::vector<std::uint8_t> payload;
};

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpAck = 0x10;

enum class CaptureFormat { Pcap, PcapNg };
enum class CaptureLink : std::uint16_t { Ethernet = 1, RawIpv4 = 101 };

namespace capture_detail {

inline void le16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  le16(out, v & 0xffffu);
  le16(out, v >> 16);
}
inline void be16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  be16(out, v >> 16);
  be16(out, v & 0xffffu);
}

// The frame as the link carries it; checksums are left 0, as offloading senders leave them.
inline std::vector<std::uint8_t> frame(const TcpPacket& p, CaptureLink link) {
  std::vector<std::uint8_t> out;
  if (link == CaptureLink::Ethernet) {
    out.assign(12, 0);  // both MAC addresses, as on loopback
    be16(out, 0x0800);
  }
  be16(out, 0x4500);
  be16(out, static_cast<std::uint32_t>(40 + p.payload.size()));
  be32(out, 0x00004000);  // identification 0, don't fragment
  be16(out, 0x4006);      // TTL 64, TCP
  be16(out, 0);
  be32(out, p.from_address);
  be32(out, p.to_address);
  be16(out, p.from_port);
  be16(out, p.to_port);
  be32(out, p.sequence);
  be32(out, 0);  // acknowledgement: not read
  out.push_back(0x50);
  out.push_back(p.flags);
  be16(out, 65535);
  be32(out, 0);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

}  // namespace capture_detail

inline std::vector<std::uint8_t> build_capture(CaptureFormat format, CaptureLink link,
                                               const std::vector<TcpPacket>& packets) {
  using namespace capture_detail;
  std::vector<std::uint8_t> out;
  const auto link_type = static_cast<std::uint32_t>(link);
  if (format == CaptureFormat::Pcap) {
    le32(out, 0xa1b2c3d4);
    le16(out, 2);
    le16(out, 4);
    le32(out, 0);
    le32(out, 0);
    le32(out, 262144);
    le32(out, link_type);
  } else {
    le32(out, 0x0a0d0d0a);  // section header
    le32(out, 28);
    le32(out, 0x1a2b3c4d);
    le16(out, 1);
    le16(out, 0);
    le32(out, 0xffffffff);  // section length unknown
    le32(out, 0xffffffff);
    le32(out, 28);
    le32(out, 1);  // interface description
    le32(out, 20);
    le16(out, link_type);
    le16(out, 0);
    le32(out, 262144);
    le32(out, 20);
  }
  std::uint32_t microseconds = 0;
  for (const TcpPacket& p : packets) {
    const std::vector<std::uint8_t> f = frame(p, link);
    const auto length = static_cast<std::uint32_t>(f.size());
    microseconds += 100;
    if (format == CaptureFormat::Pcap) {
      le32(out, 1);
      le32(out, microseconds);
      le32(out, length);
      le32(out, length);
      out.insert(out.end(), f.begin(), f.end());
    } else {
      const std::uint32_t padded = (length + 3u) & ~3u;
      le32(out, 6);  // enhanced packet
      le32(out, 32 + padded);
      le32(out, 0);
      le32(out, 0);
      le32(out, microseconds);
      le32(out, length);
      le32(out, length);
      out.insert(out.end(), f.begin(), f.end());
      out.resize(out.size() + (padded - length), 0);
      le32(out, 32 + padded);
    }
  }
  return out;
}

}  // namespace zeva2::test
