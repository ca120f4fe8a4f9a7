// SPDX-License-Identifier: Apache-2.0
// The frame receiver: FrameParser fed byte chunks directly for the ways frames and reads can
// fall apart, and EndpointState::receive_loop over real loopback connections for the ways a
// connection ends. The test thread (or a task it starts) plays the endpoint's network thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/handle.hpp"
#include "connection/connector.hpp"
#include "connection/transport.hpp"
#include "endpoint_harness.hpp"
#include "fixture_server.hpp"
#include "messages/frame_parser.hpp"
#include "messages/frame_receiver.hpp"
#include "runtime/client.hpp"
#include "wait.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

// The receive loop over the plain transport, as the worker cycle makes it for a TCP endpoint.
zeva2::ReceiveResult receive_plain(zeva2::EndpointState& endpoint, int fd) {
  // The loop runs on the calling thread and returns when the connection ends or a stop is seen.
  // Callers over a real connection still hand fd to connection.release_socket afterwards.
  zeva2::PlainTransport transport(fd);
  return endpoint.receive_loop(transport);
}

using zeva2::EndpointState;
using zeva2::FrameParser;
using zeva2::ParseStatus;
using zeva2::ReceiveOutcome;
using zeva2::ReceiveResult;
using zeva2::test::Bytes;
using zeva2::test::concat_bytes;
using zeva2::test::Counter;
using zeva2::test::eventually;
using zeva2::test::FixtureServer;
using zeva2::test::frame;
using zeva2::test::frame_header;
using zeva2::test::Peer;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::uint32_t kClientId = 23;
// Upper bound for things that should happen almost at once, so a hang becomes a failure. Steps
// that may rightly take longer use multiples: ReceiveTask::get waits 2 * kWait, or 20 seconds, by
// default.
constexpr Millis kWait{10000};

// Tests fill this by position, as in {1, Z2_EZOVEV_QUEUE_FULL_DROP}, so the field order must stay
// capacity, policy, poll interval. ParserBench uses the first two; the poll interval matters only
// to receive_loop.
struct Settings {
  // Larger than the number of frames any test sends with the defaults, so the ring fills only
  // where a test asks for a small one.
  std::uint32_t capacity = 64;
  std::uint32_t policy = Z2_EZOVEV_QUEUE_FULL_DISCONNECT;
  std::uint32_t poll_interval_ms = 50;
};

// The shared harness with this file's client id, ring and receive settings.
class Harness : public zeva2::test::EndpointHarness {
 public:
  // The tweak lambda holds settings by reference, and the argument is often a temporary, so the
  // base class has to run it during construction and must not keep it for later.
  explicit Harness(const Settings& settings = {})
      : EndpointHarness(
            {.client_id = kClientId,
             .token = {},
             .running = true,
             .tweak = [&settings](z2_ezovev_config& config, z2_ezovev_endpoint_config&) {
               config.queue_capacity_messages = settings.capacity;
               config.queue_full_policy = settings.policy;
               config.poll_interval_ms = settings.poll_interval_ms;
               // The largest frame takes 4 + 1000 bytes, so a chunk of this size has room for four
               // of them.
               config.receive_chunk_bytes = 4096;
             }}) {}
};

// Payload bytes that differ per frame and per offset, so a shifted or swapped copy shows.
Bytes payload(std::size_t length, std::uint8_t seed) {
  // With seed 1 the bytes start 31, 38, 45. The i * 7 term alone repeats every 256 bytes, so i >>
  // 8 is added to set the blocks apart: offset 0 gives 31 and offset 256 gives 32. A copy that is
  // off by a whole block therefore still compares unequal.
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<std::uint8_t>(seed * 31u + i * 7u + (i >> 8));
  }
  return out;
}

// Builds one continuous stream with nothing between the frames, as a socket would deliver it. An
// empty payload still adds its four header bytes.
Bytes frames_of(const std::vector<Bytes>& payloads) {
  Bytes out;
  for (const Bytes& p : payloads) {
    const Bytes f = frame(p);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Takes every queued message out of the ring, oldest first.
std::vector<Bytes> drain(zeva2::MessageRing& ring) {
  std::vector<Bytes> out;
  // peek_slot gives null once the ring is empty, which ends the loop. The bytes are copied before
  // pop_slot, because popping hands the slot back for the producer to overwrite.
  while (const zeva2::MessageSlot* slot = ring.peek_slot()) {
    out.emplace_back(slot->data(), slot->data() + slot->length);
    ring.pop_slot();
  }
  return out;
}

ParseStatus feed(FrameParser& parser, const Bytes& bytes) {
  return parser.consume(bytes.data(), bytes.size());
}

// Takes the half-open range from..to, so slices with touching bounds neither overlap nor leave a
// gap. There is no range check: from must not exceed to, and to must not exceed the size.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Expected values are written by position in this order. {6, 1, 5, 5, 0} reads as six frames
// received, one enqueued, five dropped, five full-ring events and no protocol error.
struct Counters {
  std::uint64_t received, enqueued, dropped, queue_full, protocol;
  bool operator==(const Counters&) const = default;
};

// GoogleTest finds this operator when a comparison fails and prints named counts with it, where it
// would otherwise dump the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{received " << c.received << ", enqueued " << c.enqueued << ", dropped "
             << c.dropped << ", queue_full " << c.queue_full << ", protocol " << c.protocol << "}";
}

// The five loads are separate, so they form a consistent picture only while nothing is counting.
// Tests call it after feed or receive_loop has returned.
Counters counters(const zeva2::ReceiveCounters& c) {
  return {c.messages_received.load(), c.messages_enqueued.load(), c.messages_dropped.load(),
          c.queue_full_events.load(), c.protocol_errors.load()};
}

// What the parser works on and nothing more: a ring, its counters, a policy and a run flag, with
// no client and no socket around them.
struct ParserBench {
  explicit ParserBench(const Settings& settings = {})
      : ring(settings.capacity), policy(settings.policy) {}
  // The parser works on the bench's own ring, counters and run flag, not on copies: tests read
  // them after feeding and clear the flag after the parser is made. The bench must therefore
  // outlive the parser.
  FrameParser parser() { return FrameParser(ring, receive, policy, running); }

  zeva2::MessageRing ring;
  zeva2::ReceiveCounters receive;
  std::uint32_t policy;
  // Starts set, because a parser waiting for space under the block policy gives up with Stopped
  // once it is cleared.
  std::atomic<bool> running{true};
};

// ---- FrameParser: frames against read boundaries ------------------------------------------

// Cut positions, as offsets into the stream, given where each frame starts.
using Cutter = std::function<std::vector<std::size_t>(
    const std::vector<std::size_t>& starts, const std::vector<Bytes>& payloads, std::size_t total)>;

struct SplitCase {
  // Becomes the suffix of the test's name, so it has to be unique in its suite and made of
  // letters, digits and underscores.
  const char* name;
  Cutter cuts;
};

// Cuts at the start of each frame and again k bytes into it, so a header arrives as k bytes and
// then 4 - k. For frames starting at 0, 4 and 9 with k = 1 the cuts are 0, 1, 4, 5, 9 and 10. With
// k = 4 the second cut falls between header and payload, and for an empty frame it equals the next
// frame's start; the test removes such duplicates.
Cutter header_split(std::size_t k) {
  return [k](const std::vector<std::size_t>& starts, const std::vector<Bytes>&, std::size_t) {
    std::vector<std::size_t> out;
    for (const std::size_t s : starts) {
      out.push_back(s);
      out.push_back(s + k);
    }
    return out;
  };
}

class FrameParserSplits : public ::testing::TestWithParam<SplitCase> {};

// Feeds one fixed stream in chunks chosen by the parameter and expects the same messages and
// counts each time. The parser has to carry a partly read header or payload from one consume call
// to the next for that to hold.
TEST_P(FrameParserSplits, DecodeTheSameWhereverTheReadsEnd) {
  // The lengths cover empty frames alone and in a row, payloads shorter than a header, the step
  // from 255 to 256 where the second length byte comes into use, and the maximum of 1000. Twenty
  // frames with 4117 payload bytes and 80 header bytes make a stream of 4197 bytes.
  const std::vector<std::size_t> lengths = {0,    1, 2, 3, 4,    5,  17, 255, 256, 999,
                                            1000, 0, 0, 7, 1000, 64, 3,  0,   500, 1};
  std::vector<Bytes> payloads;
  std::vector<std::size_t> starts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    payloads.push_back(payload(lengths[i], static_cast<std::uint8_t>(i + 1)));
    starts.push_back(total);
    total += 4 + lengths[i];
  }
  const Bytes stream = frames_of(payloads);
  // The cutters rely on starts, which assume a header of four bytes. A mismatch with what frame()
  // really builds stops the test here, before cuts land in the wrong places.
  ASSERT_EQ(stream.size(), total);

  std::vector<std::size_t> cuts = GetParam().cuts(starts, payloads, total);
  // Adding both ends makes neighbouring cuts describe chunks that cover the whole stream, so a
  // cutter may return nothing at all and get a single chunk. Sorting and removing duplicates lets
  // cutters return positions in any order and more than once.
  cuts.push_back(0);
  cuts.push_back(total);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  ParserBench bench;
  FrameParser parser = bench.parser();
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    // The varied_chunks cutter may place its last cut past the end. The bound then turns the final
    // chunk into an empty one, which the parser has to accept with Continue.
    ASSERT_EQ(feed(parser, slice(stream, cuts[i], std::min(cuts[i + 1], total))),
              ParseStatus::Continue)
        << "chunk at " << cuts[i];
  }
  EXPECT_TRUE(parser.frame_completed());
  const std::uint64_t n = payloads.size();
  // Nothing is drained while feeding, so the ring must hold all twenty messages at once; the
  // default capacity of 64 does.
  EXPECT_EQ(counters(bench.receive), (Counters{n, n, 0, 0, 0}));
  EXPECT_EQ(drain(bench.ring), payloads);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, FrameParserSplits,
    ::testing::Values(
        SplitCase{"one_chunk",
                  [](const auto&, const auto&, std::size_t) { return std::vector<std::size_t>{}; }},
        SplitCase{"every_byte_alone",
                  [](const auto&, const auto&, std::size_t total) {
                    // Cuts after every byte except the last, whose end the test adds itself, so
                    // each consume call gets exactly one byte.
                    std::vector<std::size_t> out;
                    for (std::size_t i = 1; i < total; ++i) out.push_back(i);
                    return out;
                  }},
        SplitCase{"header_1_3", header_split(1)}, SplitCase{"header_2_2", header_split(2)},
        SplitCase{"header_3_1", header_split(3)}, SplitCase{"header_then_payload", header_split(4)},
        SplitCase{"payload_halves",
                  [](const std::vector<std::size_t>& starts, const std::vector<Bytes>& payloads,
                     std::size_t) {
                    // Cuts in the middle of each payload, so one chunk carries the end of a frame
                    // together with the header and first half of the next. A payload of 5 bytes is
                    // cut after 2; payloads of 0 or 1 byte are cut right after the header.
                    std::vector<std::size_t> out;
                    for (std::size_t i = 0; i < starts.size(); ++i) {
                      out.push_back(starts[i] + 4 + payloads[i].size() / 2);
                    }
                    return out;
                  }},
        SplitCase{"varied_chunks",
                  [](const auto&, const auto&, std::size_t total) {
                    std::vector<std::size_t> out;
                    // A fixed seed keeps the chunk sizes the same on every run, so a failure can
                    // be repeated. The sum wraps at 32 bits, which is well defined for unsigned
                    // values. The first step gives x = 3554416254, whose upper half is 54236;
                    // modulo 1500 that is 236, so the first chunk has 237 bytes. Sizes range from
                    // 1 to 1500, and the upper bits are used because the low bits of such a
                    // generator repeat quickly.
                    std::uint32_t x = 12345;
                    for (std::size_t at = 0; at < total;) {
                      x = x * 1103515245u + 12345u;
                      at += 1 + (x >> 16) % 1500;
                      out.push_back(at);
                    }
                    return out;
                  }}),
    [](const ::testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

TEST(FrameParser, FrameCompletedOnlyOnceAFrameIsWhole) {
  ParserBench bench;
  FrameParser parser = bench.parser();
  const Bytes stream = frames_of({payload(6, 1), payload(0, 2)});
  // The first frame takes 4 + 6 = 10 bytes, so nine bytes are the header and all but the last byte
  // of the payload.
  EXPECT_EQ(feed(parser, slice(stream, 0, 9)), ParseStatus::Continue);
  EXPECT_FALSE(parser.frame_completed()) << "a partial frame counted as completed";
  EXPECT_EQ(bench.receive.messages_received.load(), 0u);
  EXPECT_EQ(bench.ring.depth(), 0u) << "a partial frame was published";
  // The tenth byte alone finishes the frame. The empty second frame in the stream is never fed, so
  // the result cannot come from it.
  EXPECT_EQ(feed(parser, slice(stream, 9, 10)), ParseStatus::Continue);
  EXPECT_TRUE(parser.frame_completed());
}

TEST(FrameParser, ZeroLengthFrameIsAnEmptyMessage) {
  ParserBench bench;
  FrameParser parser = bench.parser();
  // No payload byte will follow to trigger completion, so the message has to be published as soon
  // as the header's fourth byte is read.
  EXPECT_EQ(feed(parser, frame_header(0)), ParseStatus::Continue);
  EXPECT_TRUE(parser.frame_completed());
  EXPECT_EQ(counters(bench.receive), (Counters{1, 1, 0, 0, 0}));
  ASSERT_EQ(bench.ring.depth(), 1u);
  // A stored empty message gives a slot of length 0, while an empty ring gives no slot at all; a
  // consumer has to keep the two apart.
  EXPECT_EQ(bench.ring.peek_slot()->length, 0u);
}

struct LengthCase {
  const char* name;
  std::array<std::uint8_t, 4> header;
  bool accepted;
  std::size_t length;  // when accepted
};

class FrameParserLengths : public ::testing::TestWithParam<LengthCase> {};

// The header sits between two good frames; a rejected one ends the parse and the bytes after it
// are ignored.
TEST_P(FrameParserLengths, AcceptUpToOneThousandLittleEndianUnsigned) {
  const LengthCase c = GetParam();
  const Bytes before = payload(3, 9);
  const Bytes after = payload(2, 10);
  // After a rejected header there is no meaningful length, so 16 filler bytes stand in the
  // payload's place, to be ignored along with the good frame behind them.
  const Bytes body = payload(c.accepted ? c.length : 16, 11);
  const Bytes stream = concat_bytes({frame(before), c.header, body, frame(after)});

  ParserBench bench;
  FrameParser parser = bench.parser();
  const ParseStatus status = feed(parser, stream);
  EXPECT_TRUE(parser.frame_completed());
  if (c.accepted) {
    EXPECT_EQ(status, ParseStatus::Continue);
    EXPECT_EQ(counters(bench.receive), (Counters{3, 3, 0, 0, 0}));
    EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{before, body, after}));
  } else {
    EXPECT_EQ(status, ParseStatus::ProtocolError);
    // The rejected frame counts as a protocol error but not as received, and the message stored
    // before it stays in the ring.
    EXPECT_EQ(counters(bench.receive), (Counters{1, 1, 0, 0, 1}));
    EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{before}));
  }
}

// The length is read low byte first: e8 03 00 00 is 0x03e8, or 1000, the largest accepted, and e9
// 03 00 00 is 1001, the first refused. The large values each catch a different mistake: 65536
// would look like 0 if only the low two bytes were read, and a set top bit would look negative,
// hence below the limit, if the length were signed.
INSTANTIATE_TEST_SUITE_P(
    Headers, FrameParserLengths,
    ::testing::Values(LengthCase{"one", {0x01, 0x00, 0x00, 0x00}, true, 1},
                      LengthCase{"max_1000", {0xe8, 0x03, 0x00, 0x00}, true, 1000},
                      LengthCase{"low_byte_first_999", {0xe7, 0x03, 0x00, 0x00}, true, 999},
                      LengthCase{"over_by_one_1001", {0xe9, 0x03, 0x00, 0x00}, false, 0},
                      LengthCase{"slot_size_1020", {0xfc, 0x03, 0x00, 0x00}, false, 0},
                      LengthCase{"high_bytes_65536", {0x00, 0x00, 0x01, 0x00}, false, 0},
                      LengthCase{"top_bit_set", {0x00, 0x00, 0x00, 0x80}, false, 0},
                      LengthCase{"all_ones", {0xff, 0xff, 0xff, 0xff}, false, 0}),
    [](const ::testing::TestParamInfo<LengthCase>& row) { return std::string(row.param.name); });

// ---- FrameParser: a full ring ----------------------------------------------------------------

// Leaves the ring (capacity 1) full with one stored message.
Bytes fill_single_slot(ParserBench& bench, FrameParser& parser) {
  // The bench must have been made with capacity 1. The stored frame leaves one received and one
  // enqueued in the counters, and the totals expected by the callers include it. EXPECT is used
  // because the ASSERT macros cannot appear in a function that returns a value.
  const Bytes stored = payload(12, 40);
  EXPECT_EQ(feed(parser, frame(stored)), ParseStatus::Continue);
  EXPECT_EQ(bench.ring.depth(), 1u);
  return stored;
}

TEST(FrameParserDropPolicy, FrameSpanningReadsIsSkippedWholeEvenWhenSpaceFreesMidway) {
  ParserBench bench({1, Z2_EZOVEV_QUEUE_FULL_DROP});
  FrameParser parser = bench.parser();
  const Bytes stored = fill_single_slot(bench, parser);

  // The dropped payload is made of valid-looking headers, so a parser that lost its place in
  // it would store garbage or report a protocol error.
  Bytes dropped;
  // Each small frame is 4 + 1 = 5 bytes, so 200 of them fill the 1000 bytes exactly. The resize
  // below keeps the payload equal to the announced length should the small frame's size ever
  // change.
  while (dropped.size() < 1000) {
    const Bytes small = frame(payload(1, 50));
    dropped.insert(dropped.end(), small.begin(), small.end());
  }
  dropped.resize(1000);
  const Bytes next = payload(20, 60);
  const Bytes stream = concat_bytes({frame_header(1000), dropped, frame(next)});

  // These 104 bytes are the header and the first 100 payload bytes. The full ring is noted as soon
  // as the header is known, but the frame is not yet counted as received or dropped, since it has
  // not wholly arrived.
  ASSERT_EQ(feed(parser, slice(stream, 0, 104)), ParseStatus::Continue);
  EXPECT_EQ(counters(bench.receive), (Counters{1, 1, 0, 1, 0}));
  // Space frees up while the frame is still arriving; it is skipped all the same.
  EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{stored}));
  // Up to 404 bytes of the frame are still to come after this read. Storing the rest now that a
  // slot is free would publish a message without its beginning, so the ring has to stay empty.
  ASSERT_EQ(feed(parser, slice(stream, 104, 600)), ParseStatus::Continue);
  EXPECT_EQ(bench.ring.depth(), 0u);
  // The last read holds the final 404 bytes of the skipped frame and then the whole next frame, so
  // the parser must stop skipping at exactly the right byte.
  ASSERT_EQ(feed(parser, slice(stream, 600, stream.size())), ParseStatus::Continue);

  // Three frames received are the stored one, the dropped one and the next one; two of them were
  // enqueued.
  EXPECT_EQ(counters(bench.receive), (Counters{3, 2, 1, 1, 0}));
  EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{next}));
}

class FrameParserDropIntoFullRing : public ::testing::TestWithParam<std::size_t> {};

// Every frame that finds the ring full counts once, whether its bytes come at once or one by
// one, and the stored message is left intact.
TEST_P(FrameParserDropIntoFullRing, EachFrameCountsOnceAsReceivedAndDropped) {
  const std::size_t chunk = GetParam();
  ParserBench bench({1, Z2_EZOVEV_QUEUE_FULL_DROP});
  FrameParser parser = bench.parser();
  const Bytes stored = fill_single_slot(bench, parser);

  // The stream is 1004 payload bytes and 20 header bytes, 1024 in all. A chunk of 1 splits every
  // header, 5 drifts across frame bounds, and 100000 delivers the whole stream in one call.
  const Bytes stream =
      frames_of({payload(0, 1), payload(1, 2), payload(1000, 3), payload(3, 4), payload(0, 5)});
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    ASSERT_EQ(feed(parser, slice(stream, at, std::min(at + chunk, stream.size()))),
              ParseStatus::Continue);
  }
  // The six received are the stored message and the five dropped ones. Under the drop policy a
  // dropped frame counts as received too, and each one adds its own full-ring event.
  EXPECT_EQ(counters(bench.receive), (Counters{6, 1, 5, 5, 0}));
  EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{stored}));

  // With space again, the next frame is stored normally.
  const Bytes later = payload(9, 6);
  ASSERT_EQ(feed(parser, frame(later)), ParseStatus::Continue);
  EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{later}));
}

INSTANTIATE_TEST_SUITE_P(Chunks, FrameParserDropIntoFullRing, ::testing::Values(1, 5, 100000));

// One row pairs a policy and a run flag with the status and counters they should lead to. It
// covers the two policies that can end the parse when no slot is free.
struct FullRingCase {
  const char* name;
  std::uint32_t policy;
  bool running;
  ParseStatus status;
  Counters after;  // after one stored message and one frame that found the ring full
};

class FrameParserFullRing : public ::testing::TestWithParam<FullRingCase> {};

TEST_P(FrameParserFullRing, EndsTheParseAsThePolicySays) {
  const FullRingCase c = GetParam();
  ParserBench bench({1, c.policy});
  FrameParser parser = bench.parser();
  const Bytes stored = fill_single_slot(bench, parser);
  // Cleared only after the stored message is in. Nothing on this thread drains the ring, so with
  // the flag still set the block policy would wait for space without end.
  bench.running.store(c.running);

  // A zero-length frame needs a slot like any other.
  EXPECT_EQ(feed(parser, frames_of({payload(0, 1), payload(5, 2)})), c.status);
  EXPECT_EQ(counters(bench.receive), c.after);
  EXPECT_EQ(drain(bench.ring), (std::vector<Bytes>{stored}));
}

// Under the disconnect policy the refused frame counts as dropped but not as received, so the
// received count stays at 1. Under the drop policy the same frame would raise both.
INSTANTIATE_TEST_SUITE_P(
    Policies, FrameParserFullRing,
    ::testing::Values(FullRingCase{"disconnect", Z2_EZOVEV_QUEUE_FULL_DISCONNECT, true,
                                   ParseStatus::QueueFull, Counters{1, 1, 1, 1, 0}},
                      // A stop found while waiting for space: the frame is lost uncounted.
                      FullRingCase{"block_while_stopping", Z2_EZOVEV_QUEUE_FULL_BLOCK, false,
                                   ParseStatus::Stopped, Counters{1, 1, 0, 1, 0}}),
    [](const ::testing::TestParamInfo<FullRingCase>& row) { return std::string(row.param.name); });

// ---- receive_loop over a connection ----------------------------------------------------------

// Connects the harness's endpoint to a loopback port, as the worker would.
int connect_endpoint(Harness& harness, std::uint16_t port) {
  // Returns the connected socket, or -1 when resolving or connecting fails, which the tests check
  // before going on. Once the loop has returned, the caller gives the socket back through
  // connection.release_socket.
  zeva2::AddressList addresses;
  if (zeva2::resolve_addresses("127.0.0.1", port, addresses).status != zeva2::StepStatus::Done) {
    return -1;
  }
  const zeva2::ConnectResult result = zeva2::connect_addresses(harness.endpoint(), addresses);
  return result.step.status == zeva2::StepStatus::Done ? result.socket : -1;
}

// receive_loop on its own thread. A loop that does not return in time gets the stop sequence;
// one that ignores even that ends the binary, since its thread still uses the harness.
class ReceiveTask {
 public:
  // The loop starts at once and uses the harness's endpoint by reference, so the harness has to be
  // declared before the task. The async policy is required: a deferred call would not run until
  // get() and its wait would never report ready.
  ReceiveTask(Harness& harness, int fd)
      : harness_(harness),
        result_(std::async(std::launch::async, [&endpoint = harness.endpoint(), fd] {
          return receive_plain(endpoint, fd);
        })) {}
  ReceiveTask(const ReceiveTask&) = delete;
  ReceiveTask& operator=(const ReceiveTask&) = delete;
  // Joins the loop when a failed ASSERT leaves the test early, so the thread is gone before the
  // harness is destroyed. A result already taken leaves the future invalid, and then there is
  // nothing to do.
  ~ReceiveTask() {
    if (result_.valid()) get();
  }

  // Call it at most once, since taking the result makes the future invalid. On a timeout it
  // records a failure, stops the loop and returns nothing, so the caller's ASSERT_TRUE(result)
  // ends the test.
  std::optional<ReceiveResult> get(Millis timeout = 2 * kWait) {
    if (result_.wait_for(timeout) == std::future_status::ready) return result_.get();
    ADD_FAILURE() << "receive_loop did not return within " << timeout.count() << " ms";
    harness_.stop();
    if (result_.wait_for(kWait) != std::future_status::ready) {
      std::fprintf(stderr, "receive_loop ignores the stop sequence\n");
      // Returning instead would not help: the destructor of a future made by std::async waits for
      // its thread, so the run would hang there.
      std::abort();
    }
    // The late result is thrown away, but taking it marks the future as used, which keeps the
    // destructor from calling get() a second time.
    result_.get();
    return std::nullopt;
  }

 private:
  Harness& harness_;
  std::future<ReceiveResult> result_;
};

// The endpoint's last receive time is kept as Unix time, so it has to be bracketed with the system
// clock; the steady clock used for the deadlines has no fixed relation to it.
std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ClosingCase {
  const char* name;
  std::vector<Bytes> pieces;  // sent one after the other, then the server closes
  // Counts from the front: the first `complete` pieces must each be exactly one whole frame,
  // because the test strips four header bytes from each to get the expected messages. Anything
  // partial has to come after them.
  std::size_t complete;       // frames among them
};

class ReceiveLoopPeerCloses : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ReceiveLoopPeerCloses, ReturnsPeerClosedCountingOnlyCompleteFrames) {
  const ClosingCase& c = GetParam();
  // Declared before the server, whose thread reads it by reference, so it is destroyed after the
  // server is.
  Bytes bytes;
  for (const Bytes& piece : c.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < c.complete; ++i) {
    expected.push_back(slice(c.pieces[i], 4, c.pieces[i].size()));
  }

  FixtureServer server([&bytes](Peer& peer) {
    // Small pieces with no delay between them, so the reads fall where they may.
    peer.send_chunked(bytes, 3);
    peer.close(kWait);
  });
  Harness harness;
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  const std::int64_t wall_before = wall_ns();
  const std::optional<ReceiveResult> result = ReceiveTask(harness, fd).get();
  const std::int64_t wall_after = wall_ns();
  // Comes after the loop has returned, so the descriptor is not given up while another thread
  // could still read from it.
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);

  EXPECT_EQ(result->outcome, ReceiveOutcome::PeerClosed);
  // A close in the middle of a frame is treated like any other close: no error code, no protocol
  // error, and the partial frame appears in no message counter.
  EXPECT_EQ(result->error_code, 0);
  EXPECT_EQ(result->frame_completed, c.complete > 0);
  const std::uint64_t n = c.complete;
  EXPECT_EQ(counters(endpoint.receive), (Counters{n, n, 0, 0, 0}));
  EXPECT_EQ(drain(endpoint.ring), expected);
  // Every byte read is counted, those of an unfinished frame included, so the total matches what
  // the server sent and not what reached the ring.
  EXPECT_EQ(endpoint.receive.bytes_received.load(), bytes.size())
      << "headers count as received bytes";
  EXPECT_EQ(endpoint.receive.receive_errors.load(), 0u);
  const std::int64_t last = endpoint.receive.last_receive_unix_ns.load();
  if (bytes.empty()) {
    // The time stays 0 until the first bytes arrive; a close without data does not set it.
    EXPECT_EQ(last, 0);
  } else {
    EXPECT_GE(last, wall_before);
    EXPECT_LE(last, wall_after);
  }
}

// The rows end the stream at different points of a frame: before any byte, inside a header, right
// after a header, inside a payload and on a frame boundary. The last row is the tightest, with 999
// of 1000 announced payload bytes, and must still yield five messages and not six.
INSTANTIATE_TEST_SUITE_P(
    Endings, ReceiveLoopPeerCloses,
    ::testing::Values(
        ClosingCase{"nothing_sent", {}, 0}, ClosingCase{"half_a_header", {{0x05, 0x00}}, 0},
        ClosingCase{"header_without_payload", {frame_header(10)}, 0},
        ClosingCase{"partial_payload", {concat_bytes({frame_header(10), payload(5, 1)})}, 0},
        ClosingCase{"frame_then_half_a_header", {frame(payload(4, 2)), {0x01}}, 1},
        ClosingCase{"frame_then_partial_payload",
                    {frame(payload(4, 3)), concat_bytes({frame_header(20), payload(7, 4)})},
                    1},
        ClosingCase{"two_whole_frames", {frame(payload(300, 5)), frame(payload(0, 6))}, 2},
        ClosingCase{"many_frames_then_partial",
                    {frame(payload(1000, 7)), frame(payload(999, 8)), frame(payload(1, 9)),
                     frame(payload(0, 10)), frame(payload(77, 11)),
                     concat_bytes({frame_header(1000), payload(999, 12)})},
                    5}),
    [](const ::testing::TestParamInfo<ClosingCase>& row) { return std::string(row.param.name); });

TEST(ReceiveLoop, IdleGapsLongerThanThePollIntervalKeepTheConnection) {
  const Bytes first = payload(10, 1);
  const Bytes second = payload(20, 2);
  FixtureServer server([&](Peer& peer) {
    peer.send(frame(first));
    // Traffic pauses for many poll intervals: each wait times out and the loop reads on.
    peer.pause(150ms);
    peer.send(frame(second));
    peer.close(kWait);
  });
  Settings settings;
  // The server's pause of 150 ms spans about thirty intervals of 5 ms, so treating a single
  // timeout as the end of the connection would lose the second message.
  settings.poll_interval_ms = 5;
  Harness harness(settings);
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  const std::optional<ReceiveResult> result = ReceiveTask(harness, fd).get();
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ReceiveOutcome::PeerClosed);
  EXPECT_EQ(drain(endpoint.ring), (std::vector<Bytes>{first, second}));
  EXPECT_EQ(endpoint.receive.receive_errors.load(), 0u);
}

TEST(ReceiveLoop, ProtocolErrorEndsTheConnection) {
  const Bytes good = payload(8, 1);
  // A length of 1001 is one past the limit, so the header alone is enough to end the connection;
  // the 40 bytes behind it are not parsed.
  const Bytes bytes = concat_bytes({frame(good), frame_header(1001), payload(40, 2)});
  FixtureServer server([&bytes](Peer& peer) {
    peer.send(bytes);
    // The server does not close first. The loop therefore has to end through its own verdict,
    // which an early close by the server could hide behind PeerClosed.
    peer.wait_closed_by_client(kWait);
  });
  Harness harness;
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  const std::optional<ReceiveResult> result = ReceiveTask(harness, fd).get();
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ReceiveOutcome::ProtocolError);
  EXPECT_EQ(result->error_code, Z2_EZOVEV_PROTOCOL_ERROR);
  EXPECT_TRUE(result->frame_completed);
  EXPECT_EQ(counters(endpoint.receive), (Counters{1, 1, 0, 0, 1}));
  EXPECT_EQ(drain(endpoint.ring), (std::vector<Bytes>{good}));
}

TEST(ReceiveLoop, DisconnectPolicyEndsTheConnectionOnAFullRing) {
  const Bytes first = payload(10, 1);
  const Bytes bytes = frames_of({first, payload(20, 2), payload(30, 3)});
  FixtureServer server([&bytes](Peer& peer) {
    peer.send(bytes);
    peer.wait_closed_by_client(kWait);
  });
  // One slot and no consumer: the first frame fills the ring, and the second is certain to find it
  // full.
  Harness harness({1, Z2_EZOVEV_QUEUE_FULL_DISCONNECT});
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  const std::optional<ReceiveResult> result = ReceiveTask(harness, fd).get();
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, ReceiveOutcome::QueueFull);
  EXPECT_EQ(result->error_code, Z2_EZOVEV_QUEUE_FULL);
  EXPECT_TRUE(result->frame_completed);
  // The second frame is dropped and the third never looked at.
  EXPECT_EQ(counters(endpoint.receive), (Counters{1, 1, 1, 1, 0}));
  EXPECT_EQ(drain(endpoint.ring), (std::vector<Bytes>{first}));
}

TEST(ReceiveLoop, BlockPolicyLosesNothingToASlowConsumer) {
  // Each frame is 4 + 64 bytes, so the stream is 204000 bytes. The messages pass through a ring of
  // 8 slots, which therefore has to be refilled hundreds of times.
  constexpr std::size_t kFrames = 3000;
  constexpr std::size_t kPayload = 64;
  const Bytes bytes = zeva2::test::sequence_frames(kFrames, kPayload);
  FixtureServer server([&bytes](Peer& peer) {
    // The longer limit allows for the slow consumer: while the loop waits for space it does not
    // read, so the server's send can stall as well.
    peer.send(bytes, 3 * kWait);
    peer.close(3 * kWait);
  });
  Harness harness({8, Z2_EZOVEV_QUEUE_FULL_BLOCK});
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);

  std::vector<std::uint64_t> bad;  // positions whose message was not the expected one
  std::size_t consumed = 0;
  ReceiveTask task(harness, fd);
  // Start consuming only once the producer has had to wait, so the wait is sure to happen.
  ASSERT_TRUE(eventually([&] { return endpoint.receive.queue_full_events.load() > 0; }, kWait));
  // Bounds the consuming loop, so a lost message shows as a wrong count below instead of a test
  // that waits forever.
  const auto deadline = Clock::now() + 3 * kWait;
  while (consumed < kFrames && Clock::now() < deadline) {
    const zeva2::MessageSlot* slot = endpoint.ring.peek_slot();
    if (slot == nullptr) {
      // An empty ring is waited on for at most 50 ms at a time, after which the loop checks the
      // deadline and peeks again.
      endpoint.ring.wait_for_data(harness.client().run.running, Clock::now() + 50ms);
      continue;
    }
    const std::optional<std::uint64_t> seq =
        zeva2::test::parse_sequence(slot->data(), slot->length);
    // The message at position n has to carry the number n, so a lost, repeated or swapped one
    // shows at once. After a loss every later message is off as well, hence the limit of ten noted
    // positions.
    if ((!seq || *seq != consumed || slot->length != kPayload) && bad.size() < 10) {
      bad.push_back(consumed);
    }
    endpoint.ring.pop_slot();
    ++consumed;
  }
  const std::optional<ReceiveResult> result = task.get();
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);

  EXPECT_EQ(result->outcome, ReceiveOutcome::PeerClosed);
  EXPECT_EQ(consumed, kFrames);
  // The text after the check is evaluated only when the check fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(bad.empty()) << bad.size() << " messages out of sequence, first at " << bad.front();
  const Counters after = counters(endpoint.receive);
  EXPECT_EQ(after.received, kFrames);
  EXPECT_EQ(after.enqueued, kFrames);
  EXPECT_EQ(after.dropped, 0u);
  // How often the loop runs into a full ring depends on thread timing, so only the first event,
  // which the test waited for, can be relied on.
  EXPECT_GE(after.queue_full, 1u);
  EXPECT_GT(endpoint.receive.queue_blocked_ns.load(), 0u);
  EXPECT_EQ(endpoint.receive.bytes_received.load(), bytes.size());
}

class ReceiveLoopBlockedStop : public ::testing::TestWithParam<bool> {};

// With or without the stop sequence's wake-up: the wait for space lasts 5 ms at a time, so the
// cleared flag alone is enough.
TEST_P(ReceiveLoopBlockedStop, StopWhileWaitingForSpaceReturnsStopped) {
  const bool wake = GetParam();
  const Bytes bytes = frames_of({payload(10, 1), payload(20, 2), payload(30, 3)});
  FixtureServer server([&bytes](Peer& peer) {
    peer.send(bytes);
    peer.wait_closed_by_client(kWait);
  });
  Harness harness({1, Z2_EZOVEV_QUEUE_FULL_BLOCK});
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);

  ReceiveTask task(harness, fd);
  // Nothing takes the first message out, so the count stays at 1 while the second frame waits for
  // space. From here on the loop can only leave that wait through the stop.
  ASSERT_TRUE(eventually([&] { return endpoint.receive.queue_full_events.load() == 1; }, kWait));
  const auto stopped = Clock::now();
  // The flag is cleared before the wake-up. In the other order the loop could wake, find the flag
  // still set and go back to waiting.
  harness.client().run.running.store(false);
  if (wake) endpoint.interrupt();
  const std::optional<ReceiveResult> result = task.get();
  const auto elapsed = Clock::now() - stopped;
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);

  EXPECT_EQ(result->outcome, ReceiveOutcome::Stopped);
  EXPECT_EQ(result->error_code, Z2_EZOVEV_STOPPED);
  EXPECT_TRUE(result->frame_completed);
  // Far more than one 5 ms wait, to allow for a busy machine, yet well below the 10 seconds after
  // which the server stops waiting for the client.
  EXPECT_LT(elapsed, 2s);
  // The frame that waited is lost without a count.
  EXPECT_EQ(counters(endpoint.receive), (Counters{1, 1, 0, 1, 0}));
  EXPECT_GT(endpoint.receive.queue_blocked_ns.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Wake, ReceiveLoopBlockedStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "with_wakeup" : "flag_only");
                         });

struct IdleStopCase {
  const char* name;
  bool wake;
  std::uint32_t poll_interval_ms;
};

class ReceiveLoopIdleStop : public ::testing::TestWithParam<IdleStopCase> {};

// The stop sequence's shutdown ends a long readiness wait at once; without it, the flag is seen
// after one short poll interval. The stop comes after a frame was taken, with the loop back in
// its wait for more.
TEST_P(ReceiveLoopIdleStop, StopWhileWaitingForDataReturnsStopped) {
  const IdleStopCase c = GetParam();
  const Bytes bytes = frames_of({payload(10, 1)});
  FixtureServer server([&bytes](Peer& peer) {
    peer.send(bytes);
    peer.wait_closed_by_client(kWait);
  });
  Settings settings;
  settings.poll_interval_ms = c.poll_interval_ms;
  Harness harness(settings);
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);

  ReceiveTask task(harness, fd);
  // The frame is taken before the stop, so the stop has to end a wait for data and not merely be
  // noticed before the first read.
  ASSERT_TRUE(eventually([&] { return endpoint.receive.messages_received.load() == 1; }, kWait));
  const auto stopped = Clock::now();
  harness.client().run.running.store(false);
  if (c.wake) endpoint.interrupt();
  const std::optional<ReceiveResult> result = task.get();
  const auto elapsed = Clock::now() - stopped;
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);

  EXPECT_EQ(result->outcome, ReceiveOutcome::Stopped);
  EXPECT_EQ(result->error_code, Z2_EZOVEV_STOPPED);
  EXPECT_TRUE(result->frame_completed);
  // With a poll interval of 60000 ms this bound can be met only if the interrupt ends the wait
  // early; with 20 ms the interval itself brings the loop back to the flag.
  EXPECT_LT(elapsed, 3s);
  // The shutdown that wakes the loop also ends its socket, and it must be reported as a stop, not
  // as a receive failure or a close by the peer.
  EXPECT_EQ(endpoint.receive.receive_errors.load(), 0u);
  EXPECT_EQ(endpoint.receive.bytes_received.load(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Stops, ReceiveLoopIdleStop,
                         ::testing::Values(IdleStopCase{"shutdown_ends_a_minute_wait", true, 60000},
                                           IdleStopCase{"flag_seen_after_short_poll", false, 20}),
                         [](const ::testing::TestParamInfo<IdleStopCase>& row) {
                           return std::string(row.param.name);
                         });

TEST(ReceiveLoop, ClearedRunFlagReadsNothing) {
  const Bytes bytes = frames_of({payload(10, 1)});
  FixtureServer server([&bytes](Peer& peer) {
    peer.send(bytes);
    peer.wait_closed_by_client(kWait);
  });
  Harness harness;
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  ASSERT_GE(fd, 0);
  pollfd entry{fd, POLLIN, 0};
  // Waits until data is ready to read. Without it, zero bytes received could simply mean that the
  // frame was still on its way, not that the loop checked the flag before reading.
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kWait.count())), 1) << "the frame never arrived";

  harness.client().run.running.store(false);
  const ReceiveResult result = receive_plain(endpoint, fd);
  endpoint.connection.release_socket(fd);
  EXPECT_EQ(result.outcome, ReceiveOutcome::Stopped);
  EXPECT_EQ(result.error_code, Z2_EZOVEV_STOPPED);
  EXPECT_EQ(endpoint.receive.bytes_received.load(), 0u);
  EXPECT_EQ(endpoint.receive.messages_received.load(), 0u);
}

class ReceiveLoopReset : public ::testing::TestWithParam<bool> {};

TEST_P(ReceiveLoopReset, ResetByPeerIsAReceiveFailure) {
  const bool frame_first = GetParam();
  const Bytes bytes = frames_of({payload(10, 1)});
  // Sets the order between the two threads: the first bump means the client is connected, the
  // second that it has taken the frame. Declared before the server, whose handler uses it by
  // reference.
  Counter go;
  FixtureServer server([&](Peer& peer) {
    // Not before the client's connect is complete: an earlier reset would fail the connect.
    go.wait_for(1, kWait);
    if (frame_first) {
      peer.send(bytes);
      // Only once the client has taken the frame, so the reset cannot discard it.
      go.wait_for(2, kWait);
    }
    peer.reset();
  });
  Harness harness;
  EndpointState& endpoint = harness.endpoint();
  const int fd = connect_endpoint(harness, server.port());
  // Comes before the check of fd, so the server's handler is released even when the connect failed
  // and the test ends here.
  go.bump();
  ASSERT_GE(fd, 0);

  ReceiveTask task(harness, fd);
  if (frame_first) {
    // EXPECT and not ASSERT, so a failure still reaches the bump below and the server goes on to
    // its reset instead of sitting out its wait.
    EXPECT_TRUE(eventually([&] { return endpoint.receive.messages_received.load() == 1; }, kWait));
    go.bump();
  }
  const std::optional<ReceiveResult> result = task.get();
  endpoint.connection.release_socket(fd);
  ASSERT_TRUE(result);

  EXPECT_EQ(result->outcome, ReceiveOutcome::ReceiveFailed);
  // A socket failure reports the errno value itself, unlike the protocol and full-ring outcomes,
  // which carry the library's own codes. The same value is kept as the connection's last socket
  // error.
  EXPECT_EQ(result->error_code, ECONNRESET);
  EXPECT_EQ(result->frame_completed, frame_first);
  EXPECT_EQ(endpoint.receive.receive_errors.load(), 1u);
  EXPECT_EQ(endpoint.connection.last_socket_error.load(), ECONNRESET);
  EXPECT_EQ(endpoint.receive.messages_received.load(), frame_first ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Resets, ReceiveLoopReset, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "after_a_frame" : "before_any_data");
                         });

TEST(ReceiveLoop, ReadOnAClosedDescriptorIsAReceiveFailure) {
  Harness harness;
  EndpointState& endpoint = harness.endpoint();
  // Asks for the lowest free descriptor from 900 upwards. New descriptors normally take the lowest
  // free number, so once this one is closed it is unlikely to be reused before the loop reads from
  // it and gets EBADF.
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD, 900);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const ReceiveResult result = receive_plain(endpoint, fd);
  EXPECT_EQ(result.outcome, ReceiveOutcome::ReceiveFailed);
  EXPECT_EQ(result.error_code, EBADF);
  EXPECT_FALSE(result.frame_completed);
  EXPECT_EQ(endpoint.receive.receive_errors.load(), 1u);
  EXPECT_EQ(endpoint.connection.last_socket_error.load(), EBADF);
}

}  // namespace
