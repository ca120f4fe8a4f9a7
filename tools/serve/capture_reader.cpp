// SPDX-License-Identifier: Apache-2.0
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/wire.hpp"
#include "serve/capture.hpp"

namespace z2tools {

namespace {

// Extracts what the server sent on one TCP connection from a capture file read through libpcap.
// Packets pass through decode, which strips the link, IPv4 and TCP headers and drops whatever is
// not a whole TCP segment. read_captured_stream then works in two phases: it remembers SYNs until
// a SYN-ACK answers one, and from there feeds the server's segments to the reassembly. The stream
// is assembled once, after the last packet has been read.
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  // The bytes are widened first, since shifting a promoted int by 24 could reach its sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kRst = 0x04;
constexpr std::uint8_t kAck = 0x10;

// Where the IPv4 header starts in a frame of this link type; nullopt for anything else.
std::optional<std::size_t> ipv4_offset(int link, const std::uint8_t* data, std::size_t length) {
  switch (link) {
    case DLT_EN10MB: {
      std::size_t at = 14;
      if (length < at) return std::nullopt;
      std::uint16_t type = be16(data + 12);
      // Each tag is 4 bytes and the next type sits 2 bytes into it: with one tag the type is read
      // at 16 and the IPv4 header starts at 18.
      while ((type == 0x8100 || type == 0x88a8) && length >= at + 4) {  // VLAN tags
        type = be16(data + at + 2);
        at += 4;
      }
      return type == kEtherIpv4 ? std::optional(at) : std::nullopt;
    }
    case DLT_LINUX_SLL:  // tcpdump -i any
      return length >= 16 && be16(data + 14) == kEtherIpv4 ? std::optional<std::size_t>(16)
                                                           : std::nullopt;
    case DLT_LINUX_SLL2:
      return length >= 20 && be16(data) == kEtherIpv4 ? std::optional<std::size_t>(20)
                                                      : std::nullopt;
    // Raw links have no header that names the protocol, so the version test in decode has to turn
    // IPv6 away.
    case DLT_RAW:
    case DLT_IPV4:
      return std::optional<std::size_t>(0);
    case DLT_NULL:
    case DLT_LOOP: {
      // The address family, in the byte order of the machine that wrote the capture.
      if (length < 4) return std::nullopt;
      const std::uint32_t family = be32(data);
      // AF_INET is 2; written by a little-endian machine and read here as big-endian it becomes
      // 0x02000000.
      return family == 2 || family == 0x02000000u ? std::optional<std::size_t>(4) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Must name the same link types as ipv4_offset: a type missing here is refused, and one missing
// there has its packets skipped.
bool readable_link(int link) {
  for (const int known :
       {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_NULL, DLT_LOOP}) {
    if (link == known) return true;
  }
  return false;
}

// The payload points into libpcap's packet buffer, which holds only until the next pcap_next_ex
// call.
struct Segment {
  Ipv4Endpoint from;
  Ipv4Endpoint to;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t length = 0;  // of the payload as captured
  bool short_packet = false;
};

// A TCP segment over IPv4, unfragmented; nullopt for every other packet.
std::optional<Segment> decode(int link, const pcap_pkthdr& header, const std::uint8_t* data) {
  const std::size_t captured = header.caplen;
  const auto ip_at = ipv4_offset(link, data, captured);
  // A minimal IPv4 header must be captured before its fields are read.
  if (!ip_at || captured < *ip_at + 20) return std::nullopt;
  const std::uint8_t* ip = data + *ip_at;
  const std::size_t ip_captured = captured - *ip_at;
  // The low four bits count 32-bit words, so a first byte of 0x45 means 20 bytes. Protocol 6,
  // tested below, is TCP.
  const std::size_t ip_header = std::size_t{ip[0] & 0x0fu} * 4;
  if (ip[0] >> 4 != 4 || ip_header < 20 || ip[9] != 6) return std::nullopt;
  // The mask covers the more-fragments bit and the offset but leaves out don't-fragment, which
  // whole packets often carry.
  if ((be16(ip + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
  // A segment the sender's offload built may carry 0 here; the wire length stands in for it.
  std::size_t ip_length = be16(ip + 2);
  if (ip_length == 0) ip_length = header.len - *ip_at;
  if (ip_length < ip_header + 20 || ip_captured < ip_header + 20) return std::nullopt;
  const std::uint8_t* tcp = ip + ip_header;
  const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcp_header < 20 || ip_length < ip_header + tcp_header) return std::nullopt;

  Segment s;
  s.from = {be32(ip + 12), be16(tcp)};
  s.to = {be32(ip + 16), be16(tcp + 2)};
  s.sequence = be32(tcp + 4);
  s.flags = tcp[13];
  const std::size_t payload_at = ip_header + tcp_header;
  // Taken from the IP length, so Ethernet padding behind a short packet is not mistaken for
  // payload. With an IP length of 1500 and 40 bytes of headers, 1460 were sent; if only 82 bytes
  // from the IP header on were captured, 42 remain and the packet is marked short.
  const std::size_t sent = ip_length - payload_at;
  const std::size_t have = ip_captured > payload_at ? ip_captured - payload_at : 0;
  s.payload = ip + payload_at;
  s.length = std::min(sent, have);
  s.short_packet = have < sent;
  return s;
}

bool same(const Ipv4Endpoint& a, const Ipv4Endpoint& b) {
  return a.address == b.address && a.port == b.port;
}

// client_syn tells a repeated SYN of this connection from a new connection on the same ports.
struct Connection {
  Ipv4Endpoint client;
  Ipv4Endpoint server;
  std::uint32_t client_syn = 0;
};

// Lets unique_ptr close the capture on each way out, including the throws.
struct CloseCapture {
  void operator()(pcap_t* p) const { pcap_close(p); }
};

}  // namespace

CapturedStream read_captured_stream(const std::string& path,
                                    const std::optional<Ipv4Endpoint>& connection) {
  char error[PCAP_ERRBUF_SIZE] = "";
  const std::unique_ptr<pcap_t, CloseCapture> capture(pcap_open_offline(path.c_str(), error));
  if (!capture) throw FileError("cannot read the capture '" + path + "': " + error);
  const int link = pcap_datalink(capture.get());
  // Refused up front: otherwise each packet would be skipped and the error would wrongly blame a
  // lack of SYNs.
  if (!readable_link(link)) {
    const char* name = pcap_datalink_val_to_name(link);
    throw FileError("the capture '" + path + "' has link type " +
                    (name != nullptr ? std::string(name) : std::to_string(link)) +
                    ", which z2-serve cannot read (Ethernet, Linux cooked, raw IP or loopback)");
  }

  const auto wanted = [&](const Ipv4Endpoint& a, const Ipv4Endpoint& b) {
    return !connection || same(*connection, a) || same(*connection, b);
  };
  std::vector<Connection> opened;  // SYNs seen, not yet answered
  std::optional<Connection> chosen;
  std::optional<TcpReassembly> reassembly;
  CapturedStream result;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(capture.get(), &header, &data);
    // The end of the file is also a negative result, so it must be told apart before the error
    // test.
    if (got == PCAP_ERROR_BREAK) break;
    if (got < 0) {
      // A capture whose writer was killed ends in a partial record: keep what came before it.
      result.read_error = pcap_geterr(capture.get());
      break;
    }
    const auto s = decode(link, *header, data);
    if (!s) continue;
    const bool syn = (s->flags & kSyn) != 0;
    const bool ack = (s->flags & kAck) != 0;
    if (!chosen) {
      if (syn && !ack && wanted(s->from, s->to)) {
        const auto known = std::find_if(opened.begin(), opened.end(), [&](const Connection& c) {
          return same(c.client, s->from) && same(c.server, s->to);
        });
        // A repeated SYN is not added again; the first one's sequence number stays.
        if (known == opened.end()) opened.push_back({s->from, s->to, s->sequence});
      } else if (syn && ack) {
        for (const Connection& c : opened) {
          // The answer runs the other way, so its destination must be the client and its source
          // the server.
          if (same(c.client, s->to) && same(c.server, s->from)) {
            chosen = c;
            // The SYN-ACK carries the server's initial sequence number, from which the position of
            // its later bytes follows.
            reassembly.emplace(s->sequence);
            break;
          }
        }
      }
      continue;
    }
    if (same(s->from, chosen->client) && same(s->to, chosen->server) && syn && !ack &&
        s->sequence != chosen->client_syn) {
      break;  // the same ports again: a new connection, not ours
    }
    const bool from_server = same(s->from, chosen->server) && same(s->to, chosen->client);
    const bool from_client = same(s->from, chosen->client) && same(s->to, chosen->server);
    // Either side may end the connection. Reading goes on, so segments captured after the FIN or
    // RST are still added.
    if ((from_server || from_client) && (s->flags & (kFin | kRst)) != 0) result.ended = true;
    // Client segments and repeated SYN-ACKs add nothing to the stream.
    if (!from_server || syn) continue;
    reassembly->add(s->sequence, s->payload, s->length);
    if (s->short_packet) ++result.short_packets;
  }

  const std::string which =
      connection ? " with " + endpoint_text(*connection) + " at either end" : std::string();
  if (!chosen) {
    // A damaged file is reported as such before any claim about missing SYNs. Once a connection is
    // chosen, a read error is returned in the result instead of thrown.
    if (!result.read_error.empty()) {
      throw FileError("cannot read the capture '" + path + "': " + result.read_error);
    }
    throw FileError(opened.empty()
                        ? "the capture '" + path + "' holds no TCP connection start (SYN)" + which
                        : "no TCP connection" + which + " in the capture '" + path +
                              "' was answered (a SYN but no SYN-ACK): where its stream begins "
                              "is unknown");
  }
  result.client = chosen->client;
  result.server = chosen->server;
  // The reassembly was created together with chosen, so it exists here.
  result.stream = reassembly->assemble();
  return result;
}

}  // namespace z2tools
