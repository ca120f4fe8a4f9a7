// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the frame parser: an arbitrary byte stream, cut into arbitrary reads, under each
// queue-full policy and small rings. Every input is checked against a reference model of the
// wire format: which frames are stored, dropped or refused, byte for byte, and every counter.
//
// Every record the consumer takes is checked against the ring's layout too: no queued record
// shares a cache line with the producer's next write.
//
// Input: byte 0 picks the policy, byte 1 the ring capacity (1 to 8), byte 2 the length L of a
// control region that follows; the rest is the stream. Control bytes come in pairs, read
// cyclically: the size of the next read, and how many messages the consumer takes after it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "messages/frame_parser.hpp"
#include "messages/little_endian.hpp"

// The model and the harness are left out of the coverage that guides the fuzzer: what should
// steer it is the parser's branches, and the model's own comparisons only cost time.
#if defined(__clang__)
#define Z2_MODEL __attribute__((no_sanitize("coverage")))
#else
#define Z2_MODEL
#endif

namespace {

// A payload as it lies in the input: the model compares slots with the stream itself.
struct Payload {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The messages the model expects in the ring, oldest first; never more than the largest ring.
class Expected {
 public:
  Z2_MODEL void push(const Payload& payload) { items_[(head_ + count_++) % kMost] = payload; }
  Z2_MODEL const Payload& front() const { return items_[head_]; }
  Z2_MODEL void pop() {
    head_ = (head_ + 1) % kMost;
    --count_;
  }
  Z2_MODEL bool empty() const { return count_ == 0; }
  Z2_MODEL std::size_t size() const { return count_; }

 private:
  static constexpr std::size_t kMost = 8;
  Payload items_[kMost];
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

[[noreturn]] Z2_MODEL void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

Z2_MODEL void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Frame {
  bool oversize;
  std::size_t header_end;  // offset just after the header's last byte
  std::size_t end;         // offset just after the payload's last byte
  Payload payload;
};

// Every frame whose header lies within the stream, up to and including an oversized header.
Z2_MODEL std::vector<Frame> frames_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Frame> frames;
  frames.reserve(size / 4 + 1);
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint32_t length = zeva2::load_le32(data + at);
    Frame frame{length > Z2_EZOVEV_MAX_PAYLOAD, at + 4, at + 4 + length, {}};
    if (frame.oversize) {
      frames.push_back(frame);
      break;
    }
    const std::size_t available = std::min<std::size_t>(length, size - frame.header_end);
    frame.payload = {data + frame.header_end, available};
    frames.push_back(frame);
    at += 4 + length;
  }
  return frames;
}

struct Cuts {
  const std::uint8_t* control;
  std::size_t control_size;
  std::size_t next = 0;

  Z2_MODEL std::uint8_t take() {
    if (control_size == 0) return 0xff;
    const std::uint8_t byte = control[next % control_size];
    ++next;
    return byte;
  }
  Z2_MODEL std::size_t read_size() {
    const std::uint8_t c = take();
    return c < 0xc0 ? 1u + (c & 0x3fu) : 1u + (c & 0x3fu) * 64u;
  }
  Z2_MODEL std::size_t drain_count() { return take() % 5u; }
};

// What the parser works on and nothing more, built afresh for every input: a small ring, its
// counters and a run flag.
struct Bench {
  explicit Bench(std::uint32_t capacity) : ring(capacity) {}
  zeva2::MessageRing ring;
  zeva2::ReceiveCounters counters;
  std::atomic<bool> running{true};
};

// The ring's layout, checked from the consumer's side while the producer is idle: every record
// lies 8-byte aligned within the ring, and none shares a cache line with the place where the
// producer writes next (a frame it holds half received, or the next record's place).
Z2_MODEL void check_layout(const zeva2::MessageRing& ring, const zeva2::MessageSlot* slot) {
  const auto offset =
      static_cast<std::uint64_t>(reinterpret_cast<const unsigned char*>(slot) - ring.first_byte());
  const std::uint64_t end = offset + zeva2::MessageSlot::bytes_for(slot->length);
  check(offset % 8 == 0, "a record is not 8-byte aligned");
  check(end <= (ring.capacity() + 2) * zeva2::kMessageSpan, "a record runs past the ring's end");
  const std::uint64_t producer_line = ring.producer_offset() / zeva2::kCacheLine;
  check(producer_line < offset / zeva2::kCacheLine || producer_line > (end - 1) / zeva2::kCacheLine,
        "a queued record shares a cache line with the producer's next write");
}

Z2_MODEL bool pop_equal(zeva2::MessageRing& ring, const Payload& expected,
                        bool producer_idle = true) {
  const zeva2::MessageSlot* slot = ring.peek_slot();
  if (slot == nullptr) return false;
  check(slot->length <= Z2_EZOVEV_MAX_PAYLOAD, "stored length above the limit");
  if (producer_idle) check_layout(ring, slot);
  check(slot->length == expected.size &&
            (expected.size == 0 || std::memcmp(slot->data(), expected.data, expected.size) == 0),
        "stored message differs from the frame");
  ring.pop_slot();
  return true;
}

// A single thread feeds and drains, so the model predicts every outcome. Under the block policy
// the consumer drains just before the parser would find the ring full (a read is cut short of
// that header, or a message taken before any byte of it), so the parser never waits here;
// run_blocking lets it wait for a real consumer thread.
Z2_MODEL void run_model(const std::uint8_t* stream, std::size_t size, Cuts cuts,
                        std::uint32_t policy, std::uint32_t capacity) {
  Bench bench(capacity);
  zeva2::FrameParser parser(bench.ring, bench.counters, policy, bench.running);
  const std::vector<Frame> frames = frames_of(stream, size);

  Expected queued;             // stored and published, not yet drained
  std::size_t next_frame = 0;  // first frame whose header the model has not reached
  bool frame_stored = false;   // the model's decision for the frame in progress
  std::uint64_t stored = 0, dropped = 0, full_events = 0, received = 0;
  zeva2::ParseStatus expected_end = zeva2::ParseStatus::Continue;
  std::size_t in_progress = frames.size();

  std::size_t at = 0;
  while (at < size && expected_end == zeva2::ParseStatus::Continue) {
    std::size_t end = std::min(size, at + cuts.read_size());
    bool would_wait = false;
    // Advance the model over [at, end): decide each frame at its header, count it at its end.
    for (;;) {
      if (in_progress < frames.size() && frames[in_progress].end <= end) {
        ++received;
        if (frame_stored) {
          ++stored;
          queued.push(frames[in_progress].payload);
        } else {
          ++dropped;
        }
        in_progress = frames.size();
      }
      if (in_progress != frames.size() || next_frame >= frames.size() ||
          frames[next_frame].header_end > end) {
        break;
      }
      const Frame& frame = frames[next_frame];
      if (frame.oversize) {
        expected_end = zeva2::ParseStatus::ProtocolError;
        break;
      }
      if (queued.size() < capacity) {
        frame_stored = true;
      } else if (policy == Z2_EZOVEV_QUEUE_FULL_BLOCK) {
        would_wait = true;
        break;
      } else {
        ++full_events;
        if (policy == Z2_EZOVEV_QUEUE_FULL_DISCONNECT) {
          ++dropped;
          expected_end = zeva2::ParseStatus::QueueFull;
          break;
        }
        frame_stored = false;
      }
      in_progress = next_frame++;
    }

    if (would_wait) {
      // Feed the header all but its last byte; with nothing to feed, take a message first.
      end = frames[next_frame].header_end - 1;
      if (end <= at) {
        check(pop_equal(bench.ring, queued.front()), "a stored message is missing");
        queued.pop();
        continue;
      }
    }
    const zeva2::ParseStatus status = parser.consume(stream + at, end - at);
    check(status == expected_end, "parser status differs from the model");
    at = end;

    for (std::size_t n = cuts.drain_count(); n > 0 && !queued.empty(); --n) {
      check(pop_equal(bench.ring, queued.front()), "a stored message is missing");
      queued.pop();
    }
  }
  while (!queued.empty()) {
    check(pop_equal(bench.ring, queued.front()), "a stored message is missing");
    queued.pop();
  }
  check(bench.ring.peek_slot() == nullptr, "the ring holds a message the model did not store");

  const bool protocol_error = expected_end == zeva2::ParseStatus::ProtocolError;
  check(bench.counters.protocol_errors.load() == (protocol_error ? 1u : 0u), "protocol_errors");
  check(bench.counters.messages_enqueued.load() == stored, "messages_enqueued");
  check(bench.counters.messages_dropped.load() == dropped, "messages_dropped");
  check(bench.counters.queue_full_events.load() == full_events, "queue_full_events");
  const std::uint64_t refused = expected_end == zeva2::ParseStatus::QueueFull ? 1 : 0;
  check(
      bench.counters.messages_received.load() == received && received == stored + dropped - refused,
      "messages_received");
}

// Block, with a consumer thread that drains while the parser waits for space: nothing may be
// lost. While fuzzing it is left out (see LLVMFuzzerInitialize); replaying the corpus runs it.
Z2_MODEL void run_blocking(const std::uint8_t* stream, std::size_t size, Cuts cuts,
                           std::uint32_t capacity) {
  Bench bench(capacity);
  std::atomic<bool>& running = bench.running;

  std::vector<Payload> complete;
  bool protocol_error = false;
  for (const Frame& frame : frames_of(stream, size)) {
    if (frame.oversize) {
      protocol_error = true;
    } else if (frame.end <= size) {
      complete.push_back(frame.payload);
    }
  }

  std::atomic<std::size_t> taken{0};
  std::thread consumer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.load() < complete.size() && std::chrono::steady_clock::now() < deadline) {
      if (pop_equal(bench.ring, complete[taken.load()], false)) {
        taken.fetch_add(1);
      } else {
        bench.ring.wait_for_data(running,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      }
    }
  });

  zeva2::FrameParser parser(bench.ring, bench.counters, Z2_EZOVEV_QUEUE_FULL_BLOCK, running);
  zeva2::ParseStatus status = zeva2::ParseStatus::Continue;
  for (std::size_t at = 0; at < size && status == zeva2::ParseStatus::Continue;) {
    const std::size_t end = std::min(size, at + cuts.read_size());
    status = parser.consume(stream + at, end - at);
    at = end;
  }
  consumer.join();
  running.store(false);

  check(
      status == (protocol_error ? zeva2::ParseStatus::ProtocolError : zeva2::ParseStatus::Continue),
      "parser status under the block policy");
  check(taken.load() == complete.size(), "a message was lost under the block policy");
  check(bench.ring.peek_slot() == nullptr, "an extra message under the block policy");
  check(bench.counters.messages_received.load() == complete.size(), "messages_received (block)");
  check(bench.counters.messages_enqueued.load() == complete.size(), "messages_enqueued (block)");
  check(bench.counters.messages_dropped.load() == 0, "messages_dropped (block)");
  check(bench.counters.queue_full_events.load() <= complete.size() + 1,
        "queue_full_events (block)");
}

// Cleared when libFuzzer drives the target. A consumer thread's timing varies from run to run, and
// so does the coverage of the parser's wait: libFuzzer would keep such inputs as new again and
// again and spend its time in thread hand-offs. The replay of the corpus, in every build of the
// suite, runs the threaded check for each input.
bool with_consumer_thread = true;

}  // namespace

// Called by libFuzzer only, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  with_consumer_thread = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t policy = data[0] % 3u;
  const std::uint32_t capacity = 1u + data[1] % 8u;
  const std::size_t control_size = std::min<std::size_t>(data[2], size - 3);
  const Cuts cuts{data + 3, control_size};
  const std::uint8_t* stream = data + 3 + control_size;
  const std::size_t stream_size = size - 3 - control_size;
  run_model(stream, stream_size, cuts, policy, capacity);
  if (policy == Z2_EZOVEV_QUEUE_FULL_BLOCK && with_consumer_thread) {
    run_blocking(stream, stream_size, cuts, capacity);
  }
  return 0;
}
