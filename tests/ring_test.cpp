// SPDX-License-Identifier: Apache-2.0
// The message ring on its own: index arithmetic at the edges (capacity 1, wrap-around, empty
// messages, abandoned reservations, reset), and the two-thread protocol, including the promise
// that a side sleeping on an empty or full ring is never left asleep by the other side's store.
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

#include "messages/message_ring.hpp"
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

// Reserves, fills and publishes one message; false when the ring is full.
bool push(MessageRing& ring, std::uint64_t seq, std::uint32_t length) {
  MessageSlot* slot = ring.reserve_slot(length);
  if (slot == nullptr) return false;
  fill(*slot, seq, length);
  zeva2::test::publish_one(ring, length);
  ring.wake_consumer();
  return true;
}

// ---- single-threaded edges -------------------------------------------------------------------

std::uint64_t bytes_between(const MessageSlot* from, const MessageSlot* to) {
  return static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(to) -
                                    reinterpret_cast<const unsigned char*>(from));
}

// The ring's bytes for `capacity` messages, and where its records must go: back to back from
// the first byte, starting over there when the next one would pass the end.
struct Layout {
  explicit Layout(std::uint32_t capacity)
      : size((std::uint64_t{capacity} + 1) * zeva2::kLargestRecord) {}
  std::uint64_t place(std::uint32_t length) {
    const std::uint64_t bytes = MessageSlot::bytes_for(length);
    if (next + bytes > size) next = 0;
    const std::uint64_t at = next;
    next = at + bytes == size ? 0 : at + bytes;
    return at;
  }
  std::uint64_t size;
  std::uint64_t next = 0;
};

TEST(MessageRing, CapacityOneHoldsOneMessageAtATime) {
  MessageRing ring(1);
  EXPECT_EQ(ring.capacity(), 1u);
  const MessageSlot* previous = nullptr;
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    SCOPED_TRACE(seq);
    MessageSlot* slot = ring.reserve_slot(40);
    ASSERT_NE(slot, nullptr);
    if (previous != nullptr) {
      EXPECT_EQ(bytes_between(previous, slot), MessageSlot::bytes_for(40))
          << "consecutive records must lie back to back";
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

// Random pushes and pops against a model queue. Every step checks depth, fullness, emptiness,
// contents, and that each side finds every record where the layout puts it, across many wraps.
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

  std::deque<std::uint64_t> model;
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  std::uint64_t random = 12345;
  const std::uint64_t steps = 200 * slot_count + 2000;
  for (std::uint64_t step = 0; step < steps; ++step) {
    random = random * 6364136223846793005u + 1442695040888963407u;
    const bool want_push = (random >> 33) % 2 == 0;
    if (want_push) {
      const std::uint32_t length = length_of(pushed);
      MessageSlot* slot = ring.reserve_slot(length);
      if (model.size() == capacity) {
        ASSERT_EQ(slot, nullptr) << "step " << step << ": a full ring accepted a reservation";
      } else {
        ASSERT_EQ(bytes_between(first, slot), produced.place(length)) << "step " << step;
        fill(*slot, pushed, length);
        zeva2::test::publish_one(ring, length);
        model.push_back(pushed);
        ++pushed;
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
        ring.pop_slot();
        model.pop_front();
        ++popped;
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
// lengths, keeping `queued` of them in the ring (a full ring when it equals the capacity), and
// checks every record's place, contents and contiguity as it comes out.
struct EdgeCase {
  const char* name;
  std::uint32_t capacity;
  std::vector<std::uint32_t> lengths;
  std::uint32_t queued;
  std::uint64_t messages;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
  *os << c.name;
}

class RingEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(RingEdges, EveryRecordIsWholeInPlaceAndInOrder) {
  const EdgeCase& c = GetParam();
  MessageRing ring(c.capacity);
  const Layout bounds(c.capacity);
  MessageSlot* const first = ring.reserve_slot(0);
  ASSERT_NE(first, nullptr);
  const auto length_at = [&](std::uint64_t seq) { return c.lengths[seq % c.lengths.size()]; };
  std::uint64_t pushed = 0;
  std::uint64_t popped = 0;
  std::uint64_t wraps = 0;
  std::uint64_t last_offset = 0;
  std::uint64_t end_records = 0;  // records that end exactly at the ring's last byte
  while (popped < c.messages) {
    while (pushed < c.messages && pushed - popped < c.queued) {
      ASSERT_TRUE(push(ring, pushed, length_at(pushed))) << "message " << pushed;
      ++pushed;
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

// Capacity 1 holds 2016 bytes: a 1000-byte record (1008) followed by a 992-byte one (1000) leaves
// exactly 8 bytes, where a zero-length record fits with its payload pointer at the ring's end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingEdges,
    ::testing::Values(
        EdgeCase{"ZeroLengthRecordInTheLastBytes", 1, {1000, 992, 0, 7, 1000, 992, 0}, 1, 300},
        EdgeCase{"ZeroLengthRecordsAtEveryWrap", 3, {0, 1000, 0, 0, 1000, 13}, 3, 3000},
        EdgeCase{"CapacityOneWithLargestMessages", 1, {Z2_EZOVEV_MAX_PAYLOAD}, 1, 500},
        EdgeCase{"LargestRecordsWrapAFullRing", 5, {Z2_EZOVEV_MAX_PAYLOAD}, 5, 5000},
        EdgeCase{"LargestAndOddRecordsWrapAFullRing",
                 4,
                 {Z2_EZOVEV_MAX_PAYLOAD, 1, 999, 0, 504},
                 4,
                 5000},
        EdgeCase{"FullRingOfOneByteMessages", 100, {1}, 100, 40000},
        EdgeCase{"FullRingOfEmptyMessages", 64, {0}, 64, 40000}),
    [](const ::testing::TestParamInfo<EdgeCase>& param) { return std::string(param.param.name); });

// The zero-length record that takes the ring's last 8 bytes: its payload pointer is the ring's
// end, not null, and the next record starts the ring over.
TEST(MessageRing, ZeroLengthRecordInTheLastBytesHasAPointerAndTheNextWraps) {
  MessageRing ring(1);
  MessageSlot* const first = ring.reserve_slot(Z2_EZOVEV_MAX_PAYLOAD);
  ASSERT_TRUE(push(ring, 0, Z2_EZOVEV_MAX_PAYLOAD));
  ring.peek_slot();
  ring.pop_slot();
  ASSERT_TRUE(push(ring, 1, 992));
  ring.peek_slot();
  ring.pop_slot();
  ASSERT_TRUE(push(ring, 2, 0));
  const MessageSlot* last = ring.peek_slot();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(bytes_between(first, last), 2 * zeva2::kLargestRecord - sizeof(MessageSlot));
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
    ASSERT_EQ(bytes_between(first, slot), i * MessageSlot::bytes_for(9));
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
// keeps changing.
HandOffResult run_hand_offs(Sleeper sleeper, std::uint64_t count, Clock::duration budget,
                            Clock::duration max_gap = Clock::duration::zero()) {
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
  actor.join();
  if (result.failure.empty()) result.failure = actor_failure;
  return result;
}

class HandOff : public ::testing::TestWithParam<Sleeper> {
 protected:
  // Runs the hand-offs and checks that none of them was a lost wake-up.
  void expect_no_lost_wake_ups(std::uint64_t count, Clock::duration max_gap) {
    const HandOffResult r = run_hand_offs(GetParam(), count, 12s, max_gap);
    RecordProperty("completed", std::to_string(r.completed));
    RecordProperty("slept", std::to_string(r.slept));
    RecordProperty("slower_than_5ms", std::to_string(r.slow));
    RecordProperty("late", std::to_string(r.late));
    RecordProperty("preempted", std::to_string(r.preempted));
    EXPECT_EQ(r.failure, "");
    EXPECT_GT(r.completed, 0u);
    EXPECT_GT(r.slept, 0u) << "no hand-off reached the wait; the test exercised nothing";
    EXPECT_EQ(r.late - r.preempted, 0u)
        << "lost wake-ups: the wait ran into its 50 ms deadline although the other side had "
           "stored its index and notified at least 10 ms before (of "
        << r.completed << " hand-offs, " << r.slow << " slower than 5 ms, " << r.preempted
        << " late ones explained by preemption)";
  }
};

TEST_P(HandOff, SleeperIsNeverLeftWaitingForItsDeadline) {
  expect_no_lost_wake_ups(scaled(1'000'000, 300'000, 100'000), Clock::duration::zero());
}

// The consumer spins on an empty ring or parks at once depending on the gaps it saw last; gaps
// spread around its spin budget make it switch often, and every switch races the producer's
// publish against the consumer's announcement in a new way.
TEST_P(HandOff, SleeperIsNeverLeftWaitingWhenGapsStraddleTheSpinBudget) {
  expect_no_lost_wake_ups(scaled(100'000, 30'000, 10'000), 3 * zeva2::WaitStrategy::kSpinBudget);
}

INSTANTIATE_TEST_SUITE_P(Sides, HandOff, ::testing::Values(Sleeper::Consumer, Sleeper::Producer),
                         [](const ::testing::TestParamInfo<Sleeper>& param) {
                           return param.param == Sleeper::Consumer ? std::string("ConsumerSleeps")
                                                                   : std::string("ProducerSleeps");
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

enum class Pop { Immediate, Batched };

struct FreedSlotCase {
  const char* name;
  std::uint32_t capacity;
  Pop pop;
};

void PrintTo(const FreedSlotCase& c, std::ostream* os) {
  *os << c.name;
}

class FreedSlot : public ::testing::TestWithParam<FreedSlotCase> {};

// The producer sleeps on a full ring with a deadline far away; the consumer frees one slot and
// then does nothing more, as a delivery thread inside a slow callback does. The producer must
// learn of the slot from that one pop, not from a later one or from its own deadline.
TEST_P(FreedSlot, WakesTheParkedProducerAtOnce) {
  const FreedSlotCase c = GetParam();
  MessageRing ring(c.capacity);
  for (std::uint32_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(push(ring, i, 8));
  std::atomic<bool> running{true};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  Clock::time_point woke{};
  std::thread producer([&] {
    tid.store(current_tid());
    ring.wait_for_space(running, Clock::now() + 10s);
    woke = Clock::now();
    returned.store(true);
  });
  // The wake-up under test only exists for a producer that is asleep.
  const bool asleep = spin_until([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; },
                                 Clock::now() + 10s);
  EXPECT_TRUE(asleep) << "the producer never went to sleep";
  EXPECT_FALSE(returned.load()) << "the wait returned while the ring was full";

  ASSERT_NE(ring.peek_slot(), nullptr);
  const Clock::time_point freed = Clock::now();
  if (c.pop == Pop::Batched) {
    ring.pop_slot_batched();
  } else {
    ring.pop_slot();
  }
  const bool ended = spin_until([&] { return returned.load(); }, Clock::now() + 15s);
  producer.join();
  ASSERT_TRUE(ended);
  EXPECT_LT(woke - freed, 5s) << "the producer slept on towards its 10 s deadline";
  EXPECT_NE(ring.reserve_slot(8), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pops, FreedSlot,
                         ::testing::Values(FreedSlotCase{"OneSlotPopped", 1, Pop::Immediate},
                                           FreedSlotCase{"OneSlotBatched", 1, Pop::Batched},
                                           FreedSlotCase{"EightSlotsPopped", 8, Pop::Immediate},
                                           FreedSlotCase{"EightSlotsBatched", 8, Pop::Batched},
                                           FreedSlotCase{"ManySlotsBatched", 200, Pop::Batched}),
                         [](const ::testing::TestParamInfo<FreedSlotCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
