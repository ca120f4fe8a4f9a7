// SPDX-License-Identifier: Apache-2.0
// The message ring on its own: index arithmetic and byte layout at the edges (capacity 1,
// wrap-around, empty messages, abandoned reservations, publish boundaries, reset), and the
// two-thread protocol, including the promise that a side sleeping on an empty or full ring is
// never left asleep by the other side's store, whatever membarrier(2) does on the producer's
// thread; and the reader turn that polling readers share.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "membarrier_filter.hpp"
#include "messages/message_ring.hpp"
#include "messages/reader_turn.hpp"
#include "ring_publish.hpp"
#include "sanitizers.hpp"
#include "thread_state.hpp"

namespace {

using zeva2::MessageRing;
using zeva2::MessageSlot;
using zeva2::test::current_tid;
using zeva2::test::thread_state;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Work sizes per build: the sanitizers slow every atomic and every wait by a large factor.
constexpr std::uint64_t scaled(std::uint64_t normal, std::uint64_t asan, std::uint64_t tsan) {
#if defined(Z2_TEST_TSAN)
  (void)normal;
  (void)asan;
  return tsan;
#elif defined(Z2_TEST_ASAN)
  (void)normal;
  (void)tsan;
  return asan;
#else
  (void)asan;
  (void)tsan;
  return normal;
#endif
}

std::uint64_t ns_since(Clock::time_point origin, Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(t - origin).count());
}

// ---- message contents ------------------------------------------------------------------------
// A message is identified by its sequence number: its length and the bytes at both ends derive
// from it, so a lost, repeated, reordered or torn message shows up without copying whole
// payloads.

std::uint32_t length_of(std::uint64_t seq) {
  // Visits 0, 1..7 (shorter than the sequence number) and the full 1000 regularly.
  switch (seq % 16) {
    case 0:
      return 0;
    case 1:
      return Z2_EZOVEV_MAX_PAYLOAD;
    default:
      return static_cast<std::uint32_t>((seq * 7919) % (Z2_EZOVEV_MAX_PAYLOAD + 1));
  }
}

std::uint8_t head_byte(std::uint64_t seq, std::uint32_t i) {
  return static_cast<std::uint8_t>(seq >> (8 * i));
}

std::uint8_t tail_byte(std::uint64_t seq) {
  return static_cast<std::uint8_t>(seq * 131 + 7);
}

void fill(MessageSlot& slot, std::uint64_t seq, std::uint32_t length) {
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(length, 8); ++i) {
    slot.data()[i] = head_byte(seq, i);
  }
  if (length > 8) slot.data()[length - 1] = tail_byte(seq);
}

bool matches(const MessageSlot& slot, std::uint64_t seq, std::uint32_t length) {
  if (slot.length != length) return false;
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(length, 8); ++i) {
    if (slot.data()[i] != head_byte(seq, i)) return false;
  }
  return length <= 8 || slot.data()[length - 1] == tail_byte(seq);
}

// Reserves, fills and stages one message; false when the ring is full.
bool stage(MessageRing& ring, std::uint64_t seq, std::uint32_t length) {
  MessageSlot* slot = ring.reserve_slot(length);
  if (slot == nullptr) return false;
  fill(*slot, seq, length);
  ring.stage(length);
  return true;
}

// Reserves, fills and publishes one message; false when the ring is full.
bool push(MessageRing& ring, std::uint64_t seq, std::uint32_t length) {
  if (!stage(ring, seq, length)) return false;
  ring.publish_staged();
  ring.wake_consumer();
  return true;
}

// ---- single-threaded edges -------------------------------------------------------------------

std::uint64_t bytes_between(const MessageSlot* from, const MessageSlot* to) {
  return static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(to) -
                                    reinterpret_cast<const unsigned char*>(from));
}

constexpr std::uint64_t kLine = zeva2::kCacheLine;

// The ring's bytes for `capacity` messages, and where its records must go: the records of one
// publish back to back, each publish from the start of a cache line, and starting over at the
// first byte when the next record would pass the end.
struct Layout {
  explicit Layout(std::uint32_t capacity)
      : size((std::uint64_t{capacity} + 2) * zeva2::kMessageSpan) {}
  std::uint64_t place(std::uint32_t length) {
    const std::uint64_t bytes = MessageSlot::bytes_for(length);
    if (next + bytes > size) next = 0;
    const std::uint64_t at = next;
    next = at + bytes == size ? 0 : at + bytes;
    return at;
  }
  // A publish ended after the last record placed.
  void publish() {
    if (next % kLine != 0) next = next - next % kLine + kLine;
    if (next == size) next = 0;
  }
  std::uint64_t size;
  std::uint64_t next = 0;
};

// The consumer never reads a cache line that the producer still writes: no line of a published
// record holds the place where the producer writes next. Empty when it holds.
std::string shared_line(const MessageRing& ring, const MessageSlot* slot) {
  const auto offset = bytes_between(reinterpret_cast<const MessageSlot*>(ring.first_byte()), slot);
  const std::uint64_t first = offset / kLine;
  const std::uint64_t last = (offset + MessageSlot::bytes_for(slot->length) - 1) / kLine;
  const std::uint64_t producer = ring.producer_offset() / kLine;
  if (producer < first || producer > last) return "";
  return "the record at byte " + std::to_string(offset) + " shares line " +
         std::to_string(producer) + " with the producer's next write at byte " +
         std::to_string(ring.producer_offset());
}

TEST(MessageRing, CapacityOneHoldsOneMessageAtATime) {
  MessageRing ring(1);
  EXPECT_EQ(ring.capacity(), 1u);
  const MessageSlot* previous = nullptr;
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    SCOPED_TRACE(seq);
    MessageSlot* slot = ring.reserve_slot(40);
    ASSERT_NE(slot, nullptr);
    if (previous != nullptr) {
      EXPECT_EQ(bytes_between(previous, slot), kLine)
          << "a record published alone must start the next cache line";
    }
    fill(*slot, seq, 40);
    zeva2::test::publish_one(ring, 40);
    EXPECT_EQ(ring.depth(), 1u);
    EXPECT_EQ(ring.reserve_slot(0), nullptr) << "a second message must find the ring full";

    const MessageSlot* peeked = ring.peek_slot();
    ASSERT_EQ(peeked, slot);
    EXPECT_TRUE(matches(*peeked, seq, 40));
    ring.pop_slot();
    EXPECT_EQ(ring.depth(), 0u);
    EXPECT_EQ(ring.peek_slot(), nullptr);
    previous = slot;
  }
}

// Random stages, publishes and pops against a model queue. Every step checks depth, fullness,
// emptiness, contents, that each side finds every record where the layout puts it, and that no
// record the consumer reads shares a cache line with the producer's next write, across many
// wraps and publishes of every size up to the whole ring.
class RingWrap : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RingWrap, DepthAndSlotOrderStayRightAcrossWraps) {
  const std::uint32_t capacity = GetParam();
  const std::uint64_t slot_count = std::uint64_t{capacity} + 1;
  MessageRing ring(capacity);

  // The first reservation is the ring's first byte; leaving it unpublished changes nothing.
  MessageSlot* const first = ring.reserve_slot(Z2_EZOVEV_MAX_PAYLOAD);
  ASSERT_NE(first, nullptr);
  Layout produced(capacity);
  Layout consumed(capacity);

  std::deque<std::uint64_t> model;    // published, oldest first
  std::deque<std::uint64_t> batches;  // sizes of the publishes not yet fully popped
  std::uint64_t staged = 0;
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  std::uint64_t popped_of_batch = 0;
  std::uint64_t random = 12345;
  const std::uint64_t steps = 300 * slot_count + 3000;
  for (std::uint64_t step = 0; step < steps; ++step) {
    random = random * 6364136223846793005u + 1442695040888963407u;
    const std::uint64_t action = (random >> 33) % 8;
    if (action < 4) {
      const std::uint32_t length = length_of(pushed);
      MessageSlot* slot = ring.reserve_slot(length);
      if (model.size() + staged == capacity) {
        ASSERT_EQ(slot, nullptr) << "step " << step << ": a full ring accepted a reservation";
      } else {
        ASSERT_EQ(bytes_between(first, slot), produced.place(length)) << "step " << step;
        fill(*slot, pushed, length);
        ring.stage(length);
        ++staged;
        ++pushed;
      }
    } else if (action < 6) {
      ASSERT_EQ(ring.publish_staged(), staged) << "step " << step;
      if (staged != 0) {
        produced.publish();
        batches.push_back(staged);
        for (std::uint64_t seq = pushed - staged; seq < pushed; ++seq) model.push_back(seq);
        staged = 0;
      }
    } else {
      const MessageSlot* slot = ring.peek_slot();
      if (model.empty()) {
        ASSERT_EQ(slot, nullptr) << "step " << step << ": an empty ring returned a message";
      } else {
        ASSERT_EQ(bytes_between(first, slot), consumed.place(length_of(model.front())))
            << "step " << step;
        ASSERT_TRUE(matches(*slot, model.front(), length_of(model.front())))
            << "step " << step << ": message " << model.front() << " came out damaged";
        ASSERT_EQ(shared_line(ring, slot), "") << "step " << step;
        ring.pop_slot();
        model.pop_front();
        ++popped;
        if (++popped_of_batch == batches.front()) {
          consumed.publish();
          batches.pop_front();
          popped_of_batch = 0;
        }
      }
    }
    ASSERT_EQ(ring.depth(), model.size()) << "step " << step;
  }
  // The walk must have reached both ends and wrapped many times for the test to mean anything.
  EXPECT_GT(pushed, 10 * slot_count);
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingWrap, ::testing::Values(1u, 2u, 3u, 5u, 64u));

TEST(MessageRing, ZeroLengthMessagesTakeASlotEach) {
  MessageRing ring(2);
  ASSERT_TRUE(push(ring, 0, 0));
  ASSERT_TRUE(push(ring, 1, 0));
  EXPECT_EQ(ring.depth(), 2u);
  EXPECT_EQ(ring.reserve_slot(0), nullptr) << "empty messages count against the capacity";

  for (int i = 0; i < 2; ++i) {
    const MessageSlot* slot = ring.peek_slot();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->length, 0u);
    ring.pop_slot();
  }
  EXPECT_EQ(ring.peek_slot(), nullptr);
  // An empty message between full ones keeps its place.
  ASSERT_TRUE(push(ring, 2, Z2_EZOVEV_MAX_PAYLOAD));
  ASSERT_TRUE(push(ring, 3, 0));
  ASSERT_TRUE(matches(*ring.peek_slot(), 2, Z2_EZOVEV_MAX_PAYLOAD));
  ring.pop_slot();
  EXPECT_EQ(ring.peek_slot()->length, 0u);
}

// A connection that ends halfway through a payload leaves its slot reserved but unpublished.
TEST(MessageRing, UnpublishedReservationIsReturnedAgainAndOverwritten) {
  MessageRing ring(3);
  ASSERT_TRUE(push(ring, 0, 12));

  MessageSlot* abandoned = ring.reserve_slot(500);
  ASSERT_NE(abandoned, nullptr);
  fill(*abandoned, 99, 500);
  abandoned->length = 500;  // even a length written early stays invisible until published

  const MessageSlot* slot = ring.peek_slot();
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(matches(*slot, 0, 12));
  ring.pop_slot();
  EXPECT_EQ(ring.peek_slot(), nullptr) << "an unpublished slot reached the consumer";
  EXPECT_EQ(ring.depth(), 0u);

  MessageSlot* again = ring.reserve_slot(30);
  EXPECT_EQ(again, abandoned);
  fill(*again, 1, 30);
  zeva2::test::publish_one(ring, 30);
  slot = ring.peek_slot();
  ASSERT_EQ(slot, abandoned);
  EXPECT_TRUE(matches(*slot, 1, 30));
  EXPECT_EQ(ring.depth(), 1u);
}

// Records at the edges of the byte layout: each case queues messages of a repeating pattern of
// lengths, published `batch` at a time, keeping up to `queued` of them in the ring (a full ring
// when it equals the capacity), and checks every record's place, contents and contiguity as it
// comes out: the records of one publish back to back, each publish from a line of its own.
struct EdgeCase {
  const char* name;
  std::uint32_t capacity;
  std::vector<std::uint32_t> lengths;
  std::uint32_t queued;
  std::uint32_t batch;
  std::uint64_t messages;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
  *os << c.name;
}

class RingEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RingEdges, EveryRecordIsWholeInPlaceAndInOrder) {
  const EdgeCase& c = GetParam();
  ASSERT_LE(c.batch, c.queued);
  MessageRing ring(c.capacity);
  Layout bounds(c.capacity);
  MessageSlot* const first = ring.reserve_slot(0);
  ASSERT_NE(first, nullptr);
  const auto length_at = [&](std::uint64_t seq) { return c.lengths[seq % c.lengths.size()]; };
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  std::uint64_t wraps = 0;
  std::uint64_t last_offset = 0;
  std::uint64_t end_records = 0;  // records that end exactly at the ring's last byte
  while (popped < c.messages) {
    while (pushed < c.messages && pushed - popped + c.batch <= c.queued) {
      for (std::uint32_t i = 0; i < c.batch && pushed < c.messages; ++i, ++pushed) {
        const std::uint32_t length = length_at(pushed);
        MessageSlot* slot = ring.reserve_slot(length);
        ASSERT_NE(slot, nullptr) << "message " << pushed;
        ASSERT_EQ(bytes_between(first, slot), bounds.place(length)) << "message " << pushed;
        fill(*slot, pushed, length);
        ring.stage(length);
      }
      ring.publish_staged();
      bounds.publish();
    }
    if (pushed - popped == c.capacity) {
      EXPECT_EQ(ring.reserve_slot(0), nullptr) << "a full ring took message " << pushed;
    }
    const MessageSlot* slot = ring.peek_slot();
    ASSERT_NE(slot, nullptr) << "message " << popped;
    const std::uint32_t length = length_at(popped);
    const std::uint64_t offset = bytes_between(first, slot);
    EXPECT_EQ(offset % 8, 0u) << "message " << popped;
    ASSERT_LE(offset + MessageSlot::bytes_for(length), bounds.size) << "a record runs past the end";
    ASSERT_NE(slot->data(), nullptr);
    EXPECT_EQ(slot->data(), reinterpret_cast<const unsigned char*>(slot) + sizeof(MessageSlot));
    ASSERT_TRUE(matches(*slot, popped, length)) << "message " << popped << " damaged";
    ASSERT_EQ(shared_line(ring, slot), "") << "message " << popped;
    if (popped != 0 && offset < last_offset) ++wraps;
    if (offset + MessageSlot::bytes_for(length) == bounds.size) ++end_records;
    last_offset = offset;
    ring.pop_slot();
    ++popped;
    EXPECT_EQ(ring.depth(), pushed - popped);
  }
  EXPECT_EQ(ring.peek_slot(), nullptr);
  EXPECT_GT(wraps, 2u) << "the case never wrapped";
  RecordProperty("wraps", std::to_string(wraps));
  RecordProperty("records_ending_at_the_end", std::to_string(end_records));
}

// Capacity 4 holds 6 * 1024 bytes. Four largest records published together take 4032 bytes, a
// whole number of lines; the next publish, from byte 4032, ends with a zero-length record in the
// ring's last 8 bytes, and the one after starts the ring over.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingEdges,
    ::testing::Values(
        EdgeCase{"ZeroLengthRecordInTheLastBytes",
                 4,
                 {1000, 1000, 1000, 1000, 1000, 1000, 80, 0},
                 4,
                 4,
                 400},
        EdgeCase{"ZeroLengthRecordsAtEveryWrap", 3, {0, 1000, 0, 0, 1000, 13}, 3, 1, 3000},
        EdgeCase{"CapacityOneWithLargestMessages", 1, {Z2_EZOVEV_MAX_PAYLOAD}, 1, 1, 500},
        EdgeCase{"LargestRecordsWrapAFullRing", 5, {Z2_EZOVEV_MAX_PAYLOAD}, 5, 1, 5000},
        EdgeCase{"LargestRecordsPublishedTogether", 5, {Z2_EZOVEV_MAX_PAYLOAD}, 5, 5, 5000},
        EdgeCase{"LargestAndOddRecordsWrapAFullRing",
                 4,
                 {Z2_EZOVEV_MAX_PAYLOAD, 1, 999, 0, 504},
                 4,
                 1,
                 5000},
        EdgeCase{"OddRecordsInUnevenPublishes", 7, {1000, 1, 999, 0, 504, 57, 48}, 7, 3, 7000},
        // Pairs whose records leave 56 bytes of a line unused at each publish (1008 + 984 and
        // 8 + 64 bytes): the most padding a publish can add, in a full ring.
        EdgeCase{"MostPaddingPerPublish", 6, {1000, 976, 0, 56}, 6, 2, 6000},
        EdgeCase{"FullRingOfOneByteMessages", 100, {1}, 100, 1, 40000},
        EdgeCase{"FullRingOfEmptyMessages", 64, {0}, 64, 1, 40000},
        EdgeCase{"FullRingOfEmptyMessagesInPublishesOfEight", 64, {0}, 64, 8, 40000}),
    [](const ::testing::TestParamInfo<EdgeCase>& param) { return std::string(param.param.name); });

// The zero-length record that takes the ring's last 8 bytes: its payload pointer is the ring's
// end, not null, and the next record starts the ring over.
TEST(MessageRing, ZeroLengthRecordInTheLastBytesHasAPointerAndTheNextWraps) {
  MessageRing ring(4);
  MessageSlot* const first = ring.reserve_slot(Z2_EZOVEV_MAX_PAYLOAD);
  const std::uint32_t lengths[] = {1000, 1000, 1000, 1000, 1000, 1000, 80, 0};
  for (std::uint64_t seq = 0; seq < 8; ++seq) {
    ASSERT_TRUE(stage(ring, seq, lengths[seq]));
    if (seq % 4 == 3) ring.publish_staged();
    if (seq == 3) {
      for (int i = 0; i < 4; ++i) {
        ASSERT_NE(ring.peek_slot(), nullptr);
        ring.pop_slot();
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(ring.peek_slot(), nullptr);
    ring.pop_slot();
  }
  const MessageSlot* last = ring.peek_slot();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(bytes_between(first, last), 6 * zeva2::kMessageSpan - sizeof(MessageSlot));
  EXPECT_EQ(last->length, 0u);
  EXPECT_NE(last->data(), nullptr);
  ring.pop_slot();
  EXPECT_EQ(ring.reserve_slot(1), first);
}

struct ResetCase {
  std::uint64_t passed_through;  // messages pushed and popped first, to move the indices
  std::uint64_t left;            // then pushed and left queued
};

class RingReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(RingReset, ReturnsTheLeftoversAndEmptiesTheRing) {
  const ResetCase c = GetParam();
  constexpr std::uint32_t kCapacity = 3;
  MessageRing ring(kCapacity);
  MessageSlot* const first = ring.reserve_slot(9);
  ASSERT_NE(first, nullptr);

  std::uint64_t seq = 0;
  for (std::uint64_t i = 0; i < c.passed_through; ++i, ++seq) {
    ASSERT_TRUE(push(ring, seq, 8));
    ASSERT_NE(ring.peek_slot(), nullptr);
    ring.pop_slot();
  }
  for (std::uint64_t i = 0; i < c.left; ++i, ++seq) ASSERT_TRUE(push(ring, seq, 8));

  EXPECT_EQ(ring.reset(), c.left);
  EXPECT_EQ(ring.depth(), 0u);
  EXPECT_EQ(ring.peek_slot(), nullptr);

  // The ring starts over at its first byte and takes exactly its capacity again, oldest first.
  EXPECT_EQ(ring.reserve_slot(9), first);
  for (std::uint64_t i = 0; i < kCapacity; ++i) ASSERT_TRUE(push(ring, 100 + i, 9));
  EXPECT_EQ(ring.reserve_slot(9), nullptr);
  for (std::uint64_t i = 0; i < kCapacity; ++i) {
    const MessageSlot* slot = ring.peek_slot();
    ASSERT_EQ(bytes_between(first, slot), i * kLine) << "each message published alone";
    EXPECT_TRUE(matches(*slot, 100 + i, 9));
    ring.pop_slot();
  }
  EXPECT_EQ(ring.reset(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Positions, RingReset,
                         ::testing::Values(ResetCase{0, 0}, ResetCase{0, 2}, ResetCase{0, 3},
                                           ResetCase{2, 3},  // the leftovers wrap
                                           ResetCase{3, 1}, ResetCase{4, 0}, ResetCase{7, 2}));

// ---- two threads -----------------------------------------------------------------------------

// Waits, yielding, until `done()` holds or the deadline passes.
template <typename Done>
bool spin_until(Done done, Clock::time_point deadline) {
  for (std::uint64_t spins = 0;; ++spins) {
    if (done()) return true;
    if (spins % 256 == 0 && Clock::now() > deadline) return done();
    std::this_thread::yield();
  }
}

// A few million messages through a small ring. The handshakes force each side, several times,
// to find the ring empty or full and sleep, so the wake-ups of both waits carry the traffic.
TEST(MessageRingThreads, StressKeepsEveryMessageInOrder) {
  const std::uint64_t count = scaled(3'000'000, 1'000'000, 500'000);
  const std::uint64_t phase = count / 8;
  const Clock::time_point deadline = Clock::now() + 120s;
  MessageRing ring(64);
  std::atomic<bool> running{true};
  std::atomic<bool> gave_up{false};
  std::atomic<std::uint64_t> full_waits{0};
  std::atomic<std::uint64_t> empty_waits{0};
  std::string producer_failure;
  std::string consumer_failure;

  std::thread producer([&] {
    for (std::uint64_t seq = 0; seq < count; ++seq) {
      // In odd phases the producer holds back until the consumer has found the ring empty.
      if (seq % phase == 0 && (seq / phase) % 2 == 1) {
        const std::uint64_t seen = empty_waits.load();
        if (!spin_until([&] { return empty_waits.load() > seen || gave_up.load(); }, deadline)) {
          producer_failure =
              "the consumer never found the ring empty before " + std::to_string(seq);
          gave_up.store(true);
          return;
        }
      }
      while (!push(ring, seq, length_of(seq))) {
        if (gave_up.load()) return;
        if (Clock::now() > deadline) {
          producer_failure = "out of time at message " + std::to_string(seq);
          gave_up.store(true);
          return;
        }
        full_waits.fetch_add(1);
        ring.wait_for_space(running, Clock::now() + 5ms);
      }
    }
  });

  std::uint64_t received = 0;
  std::uint64_t damaged = 0;
  std::thread consumer([&] {
    std::uint64_t next_hold = 2 * phase;
    while (received < count) {
      // In even phases the consumer holds back until the producer has found the ring full.
      if (received == next_hold) {
        next_hold += 2 * phase;
        const std::uint64_t seen = full_waits.load();
        if (!spin_until([&] { return full_waits.load() > seen || gave_up.load(); }, deadline)) {
          consumer_failure =
              "the producer never found the ring full before " + std::to_string(received);
          gave_up.store(true);
          return;
        }
      }
      const MessageSlot* slot = ring.peek_slot();
      if (slot == nullptr) {
        if (gave_up.load()) return;
        if (Clock::now() > deadline) {
          consumer_failure = "out of time after " + std::to_string(received) + " messages";
          gave_up.store(true);
          return;
        }
        empty_waits.fetch_add(1);
        ring.wait_for_data(running, Clock::now() + 50ms);
        continue;
      }
      if (!matches(*slot, received, length_of(received))) {
        if (damaged++ == 0) {
          consumer_failure = "message " + std::to_string(received) + " arrived with length " +
                             std::to_string(slot->length) + " or damaged bytes";
        }
      }
      ring.pop_slot();
      ++received;
    }
  });

  producer.join();
  consumer.join();
  EXPECT_EQ(producer_failure, "");
  EXPECT_EQ(consumer_failure, "");
  EXPECT_EQ(received, count);
  EXPECT_EQ(damaged, 0u);
  EXPECT_EQ(ring.depth(), 0u);
  EXPECT_GT(full_waits.load(), 0u);
  EXPECT_GT(empty_waits.load(), 0u);
  RecordProperty("full_waits", std::to_string(full_waits.load()));
  RecordProperty("empty_waits", std::to_string(empty_waits.load()));
}

// This thread's scheduler accounting: nanoseconds on a CPU and nanoseconds runnable but waiting
// for one. A thread asleep in a condition variable gains neither, so a wait that took long while
// these grew was preemption (or a stolen virtual CPU), not a missed notification.
class SchedClock {
 public:
  SchedClock() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~SchedClock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SchedClock(const SchedClock&) = delete;
  SchedClock& operator=(const SchedClock&) = delete;

  // on CPU + runnable; nullopt where the kernel does not provide the file.
  std::optional<std::uint64_t> busy_ns() const {
    if (fd_ < 0) return std::nullopt;
    char text[128];
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    std::uint64_t on_cpu = 0;
    std::uint64_t waiting = 0;
    if (std::sscanf(text, "%" SCNu64 " %" SCNu64, &on_cpu, &waiting) != 2) return std::nullopt;
    return on_cpu + waiting;
  }

 private:
  int fd_;
};

enum class Sleeper { Consumer, Producer };

void PrintTo(Sleeper s, std::ostream* os) {
  *os << (s == Sleeper::Consumer ? "consumer sleeps" : "producer sleeps");
}

struct HandOffResult {
  std::uint64_t completed = 0;
  std::uint64_t slept = 0;      // hand-offs in which the sleeper called its wait at least once
  std::uint64_t slow = 0;       // more than 5 ms from the other side's action to completion
  std::uint64_t late = 0;       // the wait ran to its deadline although woken well before it
  std::uint64_t preempted = 0;  // ... of which the sleeper was running or runnable, not asleep
  std::string failure;
  std::string skipped;  // the membarrier filter could not be installed, and why
};

// One side sleeps in its ring wait while the other acts once per hand-off: the producer
// publishes one message into an empty ring (the consumer sleeps in wait_for_data), or the
// consumer frees the only slot of a full ring (the producer sleeps in wait_for_space). The
// actor acts as soon as the previous hand-off completed, so its store races the sleeper's way
// into the wait, which is where a lost wake-up happens.
//
// A lost wake-up is recognised precisely: the wait returned at or after its deadline although
// the action, including its notification, was complete at least kMargin before that deadline,
// and the sleeper's scheduler clock shows it was asleep, not preempted, for most of that time.
//
// With `max_gap`, the actor first lets a random time of up to that long pass, so that the
// sleeper's wait sometimes ends in its spin and sometimes parks, and its choice between the two
// keeps changing. With `fault`, the sleeper runs on a thread whose membarrier(2) behaves so.
HandOffResult run_hand_offs(Sleeper sleeper, std::uint64_t count, Clock::duration budget,
                            Clock::duration max_gap = Clock::duration::zero(),
                            std::optional<zeva2::test::MembarrierFault> fault = std::nullopt) {
  // Both sides wait as long as the delivery thread does: the network thread's 5 ms would leave
  // too little room to tell a lost wake-up from scheduling noise.
  constexpr auto kWait = 50ms;
  constexpr auto kMargin = 10ms;
  const Clock::time_point origin = Clock::now();
  const Clock::time_point stop_at = origin + budget;
  MessageRing ring(1);
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> progress{0};  // hand-offs the sleeper has completed
  std::atomic<std::uint64_t> acted{0};     // actions the actor has completed
  std::atomic<std::uint64_t> act_ns{0};    // when the latest action was complete
  std::atomic<bool> quit{false};
  HandOffResult result;
  std::string actor_failure;

  if (sleeper == Sleeper::Producer) {
    EXPECT_TRUE(push(ring, 0, length_of(0)));  // full from the start
  }

  std::thread actor([&] {
    std::minstd_rand random(20261222);
    const auto gap_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(max_gap).count());
    for (std::uint64_t i = 0; i < count; ++i) {
      const Clock::time_point limit = Clock::now() + 10s;
      if (!spin_until([&] { return progress.load() >= i || quit.load(); }, limit)) {
        actor_failure = "hand-off " + std::to_string(i) + " did not complete within 10 s";
        quit.store(true);
        return;
      }
      if (quit.load()) return;
      if (gap_ns != 0) {
        // Busy, not asleep: a sleep would add its own wake-up delay to the gap.
        const Clock::time_point act_at =
            Clock::now() + std::chrono::nanoseconds(random() % (gap_ns + 1));
        while (Clock::now() < act_at) {
        }
      }
      if (sleeper == Sleeper::Consumer) {
        if (!push(ring, i, length_of(i))) {
          actor_failure = "the ring was full at hand-off " + std::to_string(i);
          quit.store(true);
          return;
        }
      } else {
        const MessageSlot* slot = ring.peek_slot();
        if (slot == nullptr || !matches(*slot, i, length_of(i))) {
          actor_failure = "message " + std::to_string(i) + " missing or damaged";
          quit.store(true);
          return;
        }
        ring.pop_slot();
      }
      act_ns.store(ns_since(origin, Clock::now()));
      acted.store(i + 1);
    }
  });

  std::thread sleeper_thread([&] {
    if (fault && zeva2::test::filter_membarrier(*fault) != 0) {
      result.skipped = std::string("no seccomp filter on this thread: ") + std::strerror(errno);
      quit.store(true);
      return;
    }
    const SchedClock sched;
    for (std::uint64_t i = 0; i < count && !quit.load(); ++i) {
      if (Clock::now() > stop_at) break;  // a slow machine does fewer hand-offs, not a failure
      bool slept = false;
      for (;;) {
        if (sleeper == Sleeper::Consumer) {
          const MessageSlot* slot = ring.peek_slot();
          if (slot != nullptr) {
            if (!matches(*slot, i, length_of(i))) {
              result.failure = "message " + std::to_string(i) + " missing or damaged";
            }
            ring.pop_slot();
            break;
          }
        } else if (push(ring, i + 1, length_of(i + 1))) {
          break;
        }
        if (quit.load() || !result.failure.empty()) break;
        slept = true;
        const std::optional<std::uint64_t> busy_before = sched.busy_ns();
        const Clock::time_point deadline = Clock::now() + kWait;
        if (sleeper == Sleeper::Consumer) {
          ring.wait_for_data(running, deadline);
        } else {
          ring.wait_for_space(running, deadline);
        }
        const Clock::time_point returned = Clock::now();
        const std::optional<std::uint64_t> busy_after = sched.busy_ns();
        if (returned < deadline || acted.load() <= i) continue;
        const std::uint64_t acted_at = act_ns.load();
        const std::uint64_t deadline_at = ns_since(origin, deadline);
        const auto margin = static_cast<std::uint64_t>(std::chrono::nanoseconds(kMargin).count());
        if (acted_at + margin > deadline_at) continue;  // too close to the deadline to tell
        ++result.late;
        const std::uint64_t gap = ns_since(origin, returned) - acted_at;
        // A wait that returned well after its own deadline was not running when its wake-up or
        // its timer fired: a lost wake-up ends on time at the deadline. A host that takes the
        // virtual CPU away shows in neither scheduler clock, only in this overrun.
        if ((busy_before && busy_after && 2 * (*busy_after - *busy_before) >= gap) ||
            returned - deadline > kMargin) {
          ++result.preempted;
        }
      }
      if (quit.load() || !result.failure.empty()) break;
      if (acted.load() > i && ns_since(origin, Clock::now()) - act_ns.load() > 5'000'000) {
        ++result.slow;
      }
      if (slept) ++result.slept;
      progress.store(i + 1);
      ++result.completed;
    }
    quit.store(true);
  });
  sleeper_thread.join();
  actor.join();
  if (result.failure.empty()) result.failure = actor_failure;
  return result;
}

// Runs the hand-offs and checks that none of them was a lost wake-up.
void expect_no_lost_wake_ups(Sleeper sleeper, std::uint64_t count, Clock::duration max_gap,
                             std::optional<zeva2::test::MembarrierFault> fault = std::nullopt) {
  const HandOffResult r = run_hand_offs(sleeper, count, 12s, max_gap, fault);
  if (!r.skipped.empty()) GTEST_SKIP() << r.skipped;
  ::testing::Test::RecordProperty("completed", std::to_string(r.completed));
  ::testing::Test::RecordProperty("slept", std::to_string(r.slept));
  ::testing::Test::RecordProperty("slower_than_5ms", std::to_string(r.slow));
  ::testing::Test::RecordProperty("late", std::to_string(r.late));
  ::testing::Test::RecordProperty("preempted", std::to_string(r.preempted));
  EXPECT_EQ(r.failure, "");
  EXPECT_GT(r.completed, 0u);
  EXPECT_GT(r.slept, 0u) << "no hand-off reached the wait; the test exercised nothing";
  EXPECT_EQ(r.late - r.preempted, 0u)
      << "lost wake-ups: the wait ran into its 50 ms deadline although the other side had "
         "stored its index and notified at least 10 ms before (of "
      << r.completed << " hand-offs, " << r.slow << " slower than 5 ms, " << r.preempted
      << " late ones explained by preemption)";
}

class HandOff : public ::testing::TestWithParam<Sleeper> {};

TEST_P(HandOff, SleeperIsNeverLeftWaitingForItsDeadline) {
  expect_no_lost_wake_ups(GetParam(), scaled(1'000'000, 300'000, 100'000), Clock::duration::zero());
}

// The consumer spins on an empty ring or parks at once depending on the gaps it saw last; gaps
// spread around its spin budget make it switch often, and every switch races the producer's
// publish against the consumer's announcement in a new way.
TEST_P(HandOff, SleeperIsNeverLeftWaitingWhenGapsStraddleTheSpinBudget) {
  expect_no_lost_wake_ups(GetParam(), scaled(100'000, 30'000, 10'000),
                          3 * zeva2::WaitStrategy::kSpinBudget);
}

INSTANTIATE_TEST_SUITE_P(Sides, HandOff, ::testing::Values(Sleeper::Consumer, Sleeper::Producer),
                         [](const ::testing::TestParamInfo<Sleeper>& param) {
                           return param.param == Sleeper::Consumer ? std::string("ConsumerSleeps")
                                                                   : std::string("ProducerSleeps");
                         });

// The producer sleeps on a thread where the kernel refuses membarrier(2) (older kernels, a
// seccomp profile), or grants the registration and then fails the barrier itself (it returns
// ENOMEM when it cannot allocate its CPU mask): no wake-up may depend on it. Gaps around the spin
// budget make the producer park often, racing its announcement against the pop.
class HandOffUnderMembarrier : public ::testing::TestWithParam<zeva2::test::MembarrierFault> {};

TEST_P(HandOffUnderMembarrier, ParkedProducerIsNeverLeftWaitingForItsDeadline) {
  expect_no_lost_wake_ups(Sleeper::Producer, scaled(100'000, 30'000, 10'000),
                          3 * zeva2::WaitStrategy::kSpinBudget, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Faults, HandOffUnderMembarrier,
                         ::testing::Values(zeva2::test::MembarrierFault::Refused,
                                           zeva2::test::MembarrierFault::FailsAfterRegistering),
                         [](const ::testing::TestParamInfo<zeva2::test::MembarrierFault>& param) {
                           return param.param == zeva2::test::MembarrierFault::Refused
                                      ? std::string("Refused")
                                      : std::string("FailsAfterRegistering");
                         });

// ---- waits that end without the other side ---------------------------------------------------

enum class Waiter { DataNoDeadline, DataDeadline, Space };

const char* waiter_name(Waiter w) {
  switch (w) {
    case Waiter::DataNoDeadline:
      return "DataWithoutDeadline";
    case Waiter::DataDeadline:
      return "DataWithDeadline";
    case Waiter::Space:
      return "Space";
  }
  return "?";
}

// An empty ring for the consumer's waits, a full one for the producer's.
void prepare(MessageRing& ring, Waiter w) {
  if (w == Waiter::Space) {
    ASSERT_TRUE(push(ring, 0, 4));
  }
}

void wait_on(MessageRing& ring, Waiter w, const std::atomic<bool>& running,
             Clock::time_point deadline) {
  switch (w) {
    case Waiter::DataNoDeadline:
      ring.wait_for_data(running, std::nullopt);
      break;
    case Waiter::DataDeadline:
      ring.wait_for_data(running, deadline);
      break;
    case Waiter::Space:
      ring.wait_for_space(running, deadline);
      break;
  }
}

void PrintTo(Waiter w, std::ostream* os) {
  *os << waiter_name(w);
}

class RingWait : public ::testing::TestWithParam<Waiter> {};

TEST_P(RingWait, WakeAllEndsTheWaitOnceRunningIsCleared) {
  const Waiter w = GetParam();
  MessageRing ring(1);
  prepare(ring, w);
  std::atomic<bool> running{true};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    tid.store(current_tid());
    wait_on(ring, w, running, Clock::now() + 120s);
    returned.store(true);
  });

  // Best effort: the thread blocked, which here can only be the ring wait. Were it not yet
  // there, the test would still hold, only less sharply.
  spin_until([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; },
             Clock::now() + 10s);
  EXPECT_FALSE(returned.load()) << "the wait returned while running and nothing changed";

  running.store(false);
  ring.wake_all();
  const bool ended = spin_until([&] { return returned.load(); }, Clock::now() + 10s);
  EXPECT_TRUE(ended) << "wake_all did not end the wait";
  if (!ended) {
    // Unstick the thread through the other side so that the test can end.
    if (w == Waiter::Space) {
      ring.pop_slot();
    } else {
      push(ring, 1, 1);
    }
  }
  waiter.join();

  // With running already cleared, a wait returns at once, deadline or none.
  const Clock::time_point before = Clock::now();
  wait_on(ring, w, running, Clock::now() + 120s);
  EXPECT_LT(Clock::now() - before, 10s);
}

INSTANTIATE_TEST_SUITE_P(Waits, RingWait,
                         ::testing::Values(Waiter::DataNoDeadline, Waiter::DataDeadline,
                                           Waiter::Space),
                         [](const ::testing::TestParamInfo<Waiter>& param) {
                           return std::string(waiter_name(param.param));
                         });

class RingTimedWait : public ::testing::TestWithParam<Waiter> {};

TEST_P(RingTimedWait, LastsUntilItsDeadlineWhenNothingHappens) {
  const Waiter w = GetParam();
  MessageRing ring(1);
  prepare(ring, w);
  const std::uint64_t depth = ring.depth();
  const std::atomic<bool> running{true};
  const Clock::time_point deadline = Clock::now() + 30ms;
  wait_on(ring, w, running, deadline);
  const Clock::time_point returned = Clock::now();
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned - deadline, 5s);
  EXPECT_EQ(ring.depth(), depth);
}

INSTANTIATE_TEST_SUITE_P(Waits, RingTimedWait,
                         ::testing::Values(Waiter::DataDeadline, Waiter::Space),
                         [](const ::testing::TestParamInfo<Waiter>& param) {
                           return std::string(waiter_name(param.param));
                         });

// ---- a producer parked on a full ring -------------------------------------------------------

struct FreedSlotCase {
  const char* name;
  std::uint32_t capacity;
  std::uint64_t batch;  // what space_batch() gives: a quarter, 1 to 64
};

void PrintTo(const FreedSlotCase& c, std::ostream* os) {
  *os << c.name;
}

class FreedSlot : public ::testing::TestWithParam<FreedSlotCase> {};

// The producer sleeps on a full ring with a deadline far away; the consumer frees slots one by
// one and then does nothing more, as a delivery thread inside a slow callback does. The producer
// sleeps on until a batch is free, so that a slow consumer costs it one wake-up per batch, and
// must learn of the batch from the pop that frees it, not from a later one or its own deadline.
TEST_P(FreedSlot, WakesTheParkedProducerOnceItsBatchIsFree) {
  const FreedSlotCase c = GetParam();
  MessageRing ring(c.capacity);
  ASSERT_EQ(ring.space_wanted(), c.batch);
  std::uint64_t seq = 0;
  for (; seq < c.capacity; ++seq) ASSERT_TRUE(push(ring, seq, 8));
  // Twice: the second time the ring is full at other counts, and the batch ends elsewhere.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> running{true};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    bool space = false;
    Clock::time_point woke{};
    std::thread producer([&] {
      tid.store(current_tid());
      space = ring.wait_for_space(running, Clock::now() + 10s);
      woke = Clock::now();
      returned.store(true);
    });
    // The wake-up under test only exists for a producer that is asleep.
    const auto asleep = [&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; };
    EXPECT_TRUE(spin_until(asleep, Clock::now() + 10s)) << "the producer never went to sleep";
    EXPECT_FALSE(returned.load()) << "the wait returned while the ring was full";

    for (std::uint64_t i = 0; i + 1 < c.batch; ++i) {
      ASSERT_NE(ring.peek_slot(), nullptr);
      ring.pop_slot();
    }
    // Still asleep short of its batch: nothing woke it for the slots freed so far.
    EXPECT_TRUE(spin_until(asleep, Clock::now() + 10s));
    EXPECT_FALSE(returned.load()) << "the producer woke before a batch of " << c.batch
                                  << " slots was free";

    ASSERT_NE(ring.peek_slot(), nullptr);
    const Clock::time_point freed = Clock::now();
    ring.pop_slot();
    const bool ended = spin_until([&] { return returned.load(); }, Clock::now() + 15s);
    producer.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(space) << "the wait ended without the space";
    EXPECT_LT(woke - freed, 5s) << "the producer slept on towards its 10 s deadline";
    // The batch it woke for fills the ring again.
    for (std::uint64_t i = 0; i < c.batch; ++i, ++seq) EXPECT_TRUE(push(ring, seq, 8)) << i;
    EXPECT_EQ(ring.reserve_slot(8), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, FreedSlot,
                         ::testing::Values(FreedSlotCase{"One", 1, 1}, FreedSlotCase{"Three", 3, 1},
                                           FreedSlotCase{"Eight", 8, 2},
                                           FreedSlotCase{"TwoHundred", 200, 50},
                                           FreedSlotCase{"Large", 16384, 64}),
                         [](const ::testing::TestParamInfo<FreedSlotCase>& param) {
                           return std::string(param.param.name);
                         });

// A consumer slower than the producer's spin: every wait for space that ends before its deadline
// finds a whole batch free, so that the producer waits once per batch, not once per message.
// `per_pop`: how long the consumer spends on each message. Above the producer's spin budget the
// producer parks and only the pop that completes its batch wakes it; below it, pops land while
// the producer still spins, which must not end its wait before the batch is free either.
void expect_one_wait_per_batch(Clock::duration per_pop) {
  constexpr std::uint32_t kCapacity = 64;
  const std::uint64_t count = scaled(4000, 2000, 1000);
  MessageRing ring(kCapacity);
  const std::uint64_t batch = ring.space_wanted();
  ASSERT_EQ(batch, 16u);
  std::atomic<bool> running{true};
  std::uint64_t waits = 0;
  std::uint64_t short_of_batch = 0;
  std::string failure;
  std::thread producer([&] {
    for (std::uint64_t seq = 0; seq < count && failure.empty(); ++seq) {
      while (!push(ring, seq, length_of(seq))) {
        ++waits;
        const Clock::time_point deadline = Clock::now() + 10s;
        const bool space = ring.wait_for_space(running, deadline);
        if (!space) {
          failure = "a wait for space ran to its 10 s deadline at message " + std::to_string(seq);
          return;
        }
        if (kCapacity - ring.depth() < batch) ++short_of_batch;
      }
    }
  });
  std::uint64_t received = 0;
  const Clock::time_point give_up = Clock::now() + 120s;
  while (received < count && Clock::now() < give_up) {
    const MessageSlot* slot = ring.peek_slot();
    if (slot == nullptr) {
      ring.wait_for_data(running, Clock::now() + 50ms);
      continue;
    }
    EXPECT_TRUE(matches(*slot, received, length_of(received))) << "message " << received;
    const Clock::time_point busy_until = Clock::now() + per_pop;
    while (Clock::now() < busy_until) {
    }
    ring.pop_slot();
    ++received;
  }
  running.store(false);
  ring.wake_all();
  producer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(received, count);
  EXPECT_EQ(short_of_batch, 0u) << "a wait ended with fewer than " << batch << " slots free";
  EXPECT_GT(waits, 0u);
  // Every batch needs the consumer's pops, so a wait per batch at most, and the first fill.
  EXPECT_LE(waits, count / batch + 1) << "the producer waited more than once per batch";
  testing::Test::RecordProperty("waits", std::to_string(waits));
}

TEST(MessageRingThreads, ProducerBehindASlowConsumerWaitsOncePerBatch) {
  // A slow callback: well above the producer's spin budget.
  expect_one_wait_per_batch(4 * zeva2::WaitStrategy::kSpinBudget);
}

TEST(MessageRingThreads, ProducerBehindAConsumerFasterThanItsSpinWaitsOncePerBatch) {
  expect_one_wait_per_batch(zeva2::WaitStrategy::kSpinBudget / 5);
}

// A membarrier(2) call that the kernel takes seconds to answer (the first registration of a busy
// process took tens of milliseconds) must never keep a producer that has a reason to wake: the
// consumer frees the slot while the producer's thread would be in such a call.
TEST(MessageRingThreads, ASlowMembarrierNeverDelaysTheParkedProducer) {
  MessageRing ring(1);
  ASSERT_TRUE(push(ring, 0, 8));
  std::atomic<bool> running{true};
  std::atomic<pid_t> tid{0};
  std::atomic<int> listener{-2};
  std::atomic<bool> returned{false};
  std::atomic<bool> go{false};
  Clock::time_point woke{};
  std::thread producer([&] {
    tid.store(current_tid());
    listener.store(zeva2::test::filter_membarrier(zeva2::test::MembarrierFault::Held));
    if (listener.load() < 0) return;
    while (!go.load()) std::this_thread::yield();
    ring.wait_for_space(running, Clock::now() + 20s);
    woke = Clock::now();
    returned.store(true);
  });
  ASSERT_TRUE(spin_until([&] { return listener.load() != -2; }, Clock::now() + 10s));
  if (listener.load() < 0) {
    producer.join();
    GTEST_SKIP() << "no seccomp listener on this kernel";
  }
  {
    const zeva2::test::HeldCalls held(listener.load(), 8000ms);
    go.store(true);
    // Asleep: in its ring wait, or held in a membarrier call.
    EXPECT_TRUE(spin_until([&] { return thread_state(tid.load()) == 'S'; }, Clock::now() + 10s));
    ASSERT_NE(ring.peek_slot(), nullptr);
    const Clock::time_point freed = Clock::now();
    ring.pop_slot();
    const bool ended = spin_until([&] { return returned.load(); }, Clock::now() + 15s);
    EXPECT_TRUE(ended);
    EXPECT_LT(woke - freed, 4s) << "the producer sat in a membarrier call held for 8 s";
    RecordProperty("membarrier_calls", std::to_string(held.received()));
  }
  running.store(false);
  ring.wake_all();
  producer.join();
}

// ---- the reader turn -------------------------------------------------------------------------

// A reader that arrives while the turn is being handed to a woken waiter waits behind it: the
// turn goes to the waiter, and try_take() fails until that waiter has given it back.
TEST(ReaderTurn, AGivenTurnGoesToTheWokenWaiterNotToANewcomer) {
  zeva2::ReaderTurn turn;
  const std::uint64_t rounds = scaled(200, 100, 50);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(turn.try_take());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> holds{false};
    std::atomic<bool> release{false};
    std::thread waiter([&] {
      tid.store(current_tid());
      if (!turn.take(std::nullopt)) return;
      holds.store(true);
      while (!release.load()) std::this_thread::yield();
      turn.give();
    });
    ASSERT_TRUE(spin_until([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; },
                           Clock::now() + 10s));
    turn.give();
    // The waiter may still be on its way out of the kernel: the turn is not free meanwhile.
    const bool barged = turn.try_take();
    if (barged) turn.give();
    EXPECT_FALSE(barged) << "a newcomer took the turn from the woken waiter";
    EXPECT_TRUE(spin_until([&] { return holds.load(); }, Clock::now() + 10s));
    if (!barged) {
      const bool timed_barged = turn.take(Clock::now() + 1ms);
      if (timed_barged) turn.give();
      EXPECT_FALSE(timed_barged) << "a timed newcomer took the turn from the waiter holding it";
    }
    release.store(true);
    waiter.join();
    EXPECT_TRUE(turn.try_take()) << "the turn was not free after the waiter gave it back";
    turn.give();
    if (barged) break;
  }
}

// Waiters that give up on their deadline never strand the turn: whatever mix of them timed out,
// the next give leaves it free or with a waiter that takes it.
TEST(ReaderTurn, WaitersThatTimeOutNeverStrandTheTurn) {
  zeva2::ReaderTurn turn;
  ASSERT_TRUE(turn.try_take());
  std::atomic<int> timed_out{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (!turn.take(Clock::now() + 20ms)) {
        timed_out.fetch_add(1);
      } else {
        turn.give();
      }
    });
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(timed_out.load(), 4);
  turn.give();
  EXPECT_TRUE(turn.try_take());
  turn.give();

  // Many readers with short deadlines around one that holds the turn in bursts: each ends,
  // and at the end the turn is free.
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&, i] {
      const Clock::time_point until = Clock::now() + 1s;
      while (Clock::now() < until) {
        const bool timed = i % 2 == 0;
        if (timed ? turn.take(Clock::now() + std::chrono::microseconds(50 * (i + 1)))
                  : turn.take(std::nullopt)) {
          taken.fetch_add(1);
          for (int spin = 0; spin < 200; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
          turn.give();
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_GT(taken.load(), 0u);
  EXPECT_TRUE(turn.try_take()) << "the turn was left taken with nobody holding it";
  turn.give();
}

}  // namespace
