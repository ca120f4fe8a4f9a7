// SPDX-License-Identifier: Apache-2.0
// Loopback throughput of the library against the bare receiver and against libzmq and nng, all
// measured in one run with the same kind of sender: a thread that writes whole frames as fast
// as its socket takes them. Prints a Markdown table and a summary of the ratios that matter.
//
//   z2_bench_throughput [--quick] [--runs N] [--warmup-ms N] [--window-ms N]
//                       [--payloads 0,100,1000] [--endpoints 1,3]
//                       [--receivers limit,limit2,limit-blocking,callback,polling,libzmq,nng]
//                       [--csv FILE]
#include <map>
#include <memory>
#include <optional>

#include "bench_common.hpp"
#include "library_threads.hpp"

#if defined(Z2_BENCH_HAVE_ZMQ)
#include <zmq.h>
#endif
#if defined(Z2_BENCH_HAVE_NNG)
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#endif

namespace z2bench {
namespace {

// Each way of receiving is wrapped in a function with one signature, which sets up its own senders
// and receiving threads, counts messages per endpoint and returns a rate from one shared timing
// routine. The driver calls those functions in turn, collects the rates by endpoint count, payload
// and receiver name, and derives the table, the CSV and the ratio checks from that one map.
// Threads hold references to counters and flags owned by the function that started them, so every
// run raises its stop flags and joins its threads before it returns.
constexpr std::size_t kMaxEndpoints = 3;

// Both are in milliseconds and shared by every receiver, so that all rows are timed alike. The
// warm-up starts only once each endpoint has delivered something.
struct Timing {
  int warmup_ms;
  int window_ms;
};

// Waits until every receiver has taken its first message, lets the pipeline settle, then counts
// the messages of all receivers over one window. Returns messages per second.
double count_window(const Counter* counters, std::size_t count, const Timing& timing) {
  // Five seconds, in nanoseconds, for the connections to come up and deliver. An endpoint that
  // stays silent ends the wait with a message rather than lowering the total unnoticed.
  const std::int64_t deadline = now_ns() + 5000000000;
  for (;;) {
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) all = all && counters[i].get() != 0;
    if (all) break;
    if (now_ns() > deadline) die("a receiver got no message within 5 s");
    sleep_ms(1);
  }
  sleep_ms(timing.warmup_ms);
  // Sums the running counts of all endpoints. Nothing resets a counter, so messages that came
  // before the window are removed by subtracting two of these sums.
  const auto total = [&] {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += counters[i].get();
    return sum;
  };
  // At both ends of the window the count is read first and the clock second, so the small gap
  // between the two reads is much the same at each end and largely cancels out.
  const std::uint64_t c0 = total();
  const std::int64_t t0 = now_ns();
  sleep_ms(timing.window_ms);
  const std::uint64_t c1 = total();
  const std::int64_t t1 = now_ns();
  // Divides by the time that really passed, since a sleep can overrun what was asked. A difference
  // of 2,500,000 messages over 250,000,000 ns gives 10,000,000 msgs/s.
  return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
}

// One sending thread per endpoint, with `ports[i]` the port that the receiver of endpoint i
// connects to. The senders are all created, and their ports noted, before the first is started.
// `list` owns them, so the object has to outlive the receivers that use its ports.
struct Senders {
  Senders(std::uint32_t payload, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(std::make_unique<StreamSender>(payload, i));
      ports.push_back(list.back()->port());
    }
    for (auto& sender : list) sender->start();
  }
  void stop() {
    for (auto& sender : list) sender->stop();
  }
  std::vector<std::unique_ptr<StreamSender>> list;
  std::vector<std::uint16_t> ports;
};

// Runs the bare receiver, one thread per endpoint, in the given mode. The thread that reads the
// socket also counts the message, so there is no hand-off in this figure. Counters, `quit` and the
// senders are locals captured by reference, which is why the threads are joined before the return.
double run_limit_with(ReceiveMode mode, std::uint32_t payload, std::size_t endpoints,
                      const Timing& timing) {
  Senders senders(payload, endpoints);
  Counter counters[kMaxEndpoints];
  std::atomic<bool> quit{false};
  std::vector<std::thread> receivers;
  for (std::size_t i = 0; i < endpoints; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread starts;
    // everything else is shared by reference.
    receivers.emplace_back([&, i] {
      run_as_network(i);
      Counter& counter = counters[i];
      auto on_message = [&counter](const unsigned char* slot, std::uint32_t) {
        keep(slot);
        counter.bump();
      };
      run_limit_receiver(senders.ports[i], on_message, quit, mode);
    });
  }
  const double rate = count_window(counters, endpoints, timing);
  quit.store(true);
  senders.stop();
  for (auto& thread : receivers) thread.join();
  return rate;
}

double run_limit(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  return run_limit_with(ReceiveMode::Polled, payload, endpoints, timing);
}
double run_limit_blocking(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  return run_limit_with(ReceiveMode::Blocking, payload, endpoints, timing);
}

// The limit's receiver with a plain hand-off to a second thread: each payload is copied into
// the next slot of a single-producer, single-consumer ring, published once per received chunk
// (and every 64 messages), and the second thread copies it out, as the library's two threads
// do. The bound for a two-thread pipeline.
class HandOffRing {
 public:
  // The positions count up without wrapping to the ring's size, and the slot is the position
  // modulo this number: position 4097 uses slot 1. Full and empty can therefore be told apart
  // without giving up a slot, as a difference of 4096 and of 0.
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::uint64_t kPublishEvery = 64;
  // Copies a payload into the next free slot, spinning while the ring is full.
  void push(const unsigned char* data, std::uint32_t length, const std::atomic<bool>& quit) {
    // `read_cache_` may lag behind the consumer's real position, which can only make the ring look
    // fuller than it is, never emptier. The shared `read_` is thus loaded only when the ring seems
    // full, not for each message.
    while (staged_ - read_cache_ == kSlots) {
      // Hands over what was staged since the last publish, so the consumer can drain the whole
      // ring while this side waits.
      publish();
      read_cache_ = read_.load(std::memory_order_acquire);
      // The consumer leaves its loop on `quit` and would never free a slot again, so without this
      // exit the producer could spin forever and the join would hang. The payload in hand is
      // dropped, which does no harm as the window is over by then.
      if (quit.load(std::memory_order_relaxed)) return;
      cpu_pause();
    }
    Slot& slot = slots_[staged_ % kSlots];
    slot.length = length;
    std::memcpy(slot.data, data, length);
    // Publishing in batches saves a write to the line that the consumer reads: positions 64, 128,
    // 192 and so on are published here, and anything in between by the caller's own `publish`.
    if (++staged_ % kPublishEvery == 0) publish();
  }
  // The release store pairs with the acquire load in `pop`: a consumer that sees the new position
  // also sees the lengths and bytes written before it. Only the producing thread may call this,
  // since it reads `staged_`, which is not atomic.
  void publish() noexcept { write_.store(staged_, std::memory_order_release); }
  // Copies the oldest payload into `out`; false when the ring is empty.
  bool pop(unsigned char* out) {
    // Relaxed is enough, as only the consuming thread writes `read_`.
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    // The shared `write_` is looked at again only when everything known to be published has been
    // taken, so after a batch of 64 one load serves 64 calls.
    if (read == write_cache_) {
      write_cache_ = write_.load(std::memory_order_acquire);
      if (read == write_cache_) return false;
    }
    const Slot& slot = slots_[read % kSlots];
    std::memcpy(out, slot.data, slot.length);
    // Has to come after the copy. The release pairs with the acquire in `push`, so the producer
    // can't overwrite the slot while its bytes are still being read.
    read_.store(read + 1, std::memory_order_release);
    return true;
  }

 private:
  // Length and payload share one block, so a payload may have at most kSlotBytes - 4 bytes. The
  // alignment starts each slot on its own cache line, so the producer filling one slot does not
  // disturb the consumer reading its neighbour.
  struct alignas(64) Slot {
    std::uint32_t length;
    unsigned char data[kSlotBytes - 4];
  };
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
  // The fields are grouped by the thread that writes them. `write_` has a line to itself because
  // the consumer polls it, and the producer's private fields, written on every message, would
  // otherwise keep taking that line away.
  alignas(64) std::atomic<std::uint64_t> write_{0};
  // The producer's own state: messages copied in, published or not, and its last view of `read_`.
  // Neither is atomic, so no other thread may touch them.
  alignas(64) std::uint64_t staged_ = 0;
  std::uint64_t read_cache_ = 0;
  // Written by the consumer on every message, and followed by the consumer's last view of
  // `write_`. The two can share a line since the same thread uses both, while the producer loads
  // `read_` only when the ring looks full.
  alignas(64) std::atomic<std::uint64_t> read_{0};
  std::uint64_t write_cache_ = 0;
};

// Uses two threads and one ring per endpoint. The first receives and pushes, the second pops and
// counts, so a message counts only once it has crossed the ring and been copied out.
double run_limit_two_threads(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  Senders senders(payload, endpoints);
  Counter counters[kMaxEndpoints];
  std::atomic<bool> quit{false};
  std::vector<std::unique_ptr<HandOffRing>> rings;
  for (std::size_t i = 0; i < endpoints; ++i) rings.push_back(std::make_unique<HandOffRing>());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < endpoints; ++i) {
    threads.emplace_back([&, i] {
      run_as_network(i);
      HandOffRing& ring = *rings[i];
      auto on_message = [&ring, &quit](const unsigned char* slot, std::uint32_t length) {
        ring.push(slot, length, quit);
      };
      // The last argument publishes the remainder of each received chunk. Without it, fewer than
      // 64 staged messages would stay invisible to the consumer until later traffic filled the
      // batch.
      run_limit_receiver(senders.ports[i], on_message, quit, ReceiveMode::Polled,
                         [&ring] { ring.publish(); });
    });
    threads.emplace_back([&, i] {
      run_as_consumer(i);
      alignas(64) unsigned char copy[kSlotBytes];
      // Counts empty polls in a row and is reset by every message, so a busy consumer only pauses
      // briefly, and one that has found nothing 1024 times gives up its core for a moment.
      std::uint32_t empty = 0;
      while (!quit.load(std::memory_order_relaxed)) {
        if (rings[i]->pop(copy)) {
          keep(copy);
          counters[i].bump();
          empty = 0;
        } else if (++empty % 1024 == 0) {
          std::this_thread::yield();  // a shared machine: do not hold a core that others need
        } else {
          cpu_pause();
        }
      }
    });
  }
  const double rate = count_window(counters, endpoints, timing);
  quit.store(true);
  senders.stop();
  for (auto& thread : threads) thread.join();
  return rate;
}

// Callback mode: the callback reads every payload byte (a copy out of the slot).
struct CallbackContext {
  Counter counters[kMaxEndpoints];
  alignas(64) unsigned char copies[kMaxEndpoints][kSlotBytes];
};

// Runs once per message. `client_id` picks both the copy buffer and the counter, so callbacks for
// different endpoints write to different elements and need no lock. It must be below
// kMaxEndpoints, and `length` no more than kSlotBytes, since neither is checked here.
void count_message(void* user_data, std::uint32_t client_id, const std::uint8_t* data,
                   std::uint32_t length) {
  auto* context = static_cast<CallbackContext*>(user_data);
  std::memcpy(context->copies[client_id], data, length);
  keep(context->copies[client_id]);
  context->counters[client_id].bump();
}

// The client keeps a raw pointer to the context, so `context` is declared before `client`: locals
// are destroyed in reverse order, and the context is still there while the client is torn down.
double run_callback(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  Senders senders(payload, endpoints);
  auto context = std::make_unique<CallbackContext>();
  LibraryClient client(senders.ports, count_message, context.get());
  run_as_receiver();  // the library's threads inherit it until they are pinned
  start_pinned(client, true);
  const double rate = count_window(context->counters, endpoints, timing);
  client.stop();
  senders.stop();
  return rate;
}

// Polling mode: one reader thread per endpoint, each in a blocking z2_ezovev_read.
double run_polling(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  Senders senders(payload, endpoints);
  // No callback and no context are given here; the reader threads started below fetch the messages
  // and do the counting.
  LibraryClient client(senders.ports, nullptr, nullptr);
  Counter counters[kMaxEndpoints];
  std::atomic<bool> quit{false};
  run_as_receiver();  // the library's threads inherit it until they are pinned
  start_pinned(client, false);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < endpoints; ++i) {
    Counter& counter = counters[i];
    readers.push_back(start_reader(client, static_cast<std::uint32_t>(i), quit,
                                   [&counter](const std::uint8_t* buffer) {
                                     keep(buffer);
                                     counter.bump();
                                   }));
  }
  const double rate = count_window(counters, endpoints, timing);
  quit.store(true);
  // The readers are joined after the client was stopped but while the object still exists, because
  // they were started on a reference to it.
  client.stop();
  for (auto& thread : readers) thread.join();
  senders.stop();
  return rate;
}

// Holds at least one byte even for a payload of 0, so `data()` points at a real element; the
// callers still send `payload` bytes, not the vector's size. Values repeat after 256 bytes. The
// attribute is needed because the callers are compiled only when a peer library is present.
[[maybe_unused]] std::vector<unsigned char> pattern_payload(std::uint32_t payload) {
  std::vector<unsigned char> bytes(std::max<std::uint32_t>(payload, 1));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

#if defined(Z2_BENCH_HAVE_ZMQ)
// PUSH -> PULL over tcp on loopback; sender and receiver each get their own context (and so
// their own I/O thread), as two processes would.
double run_zmq(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  // The contexts are created by the member initialisers, so all kMaxEndpoints pairs have them even
  // when fewer endpoints run. The sockets are opened only for the endpoints in use.
  struct Pair {
    void* send_context = zmq_ctx_new();
    void* receive_context = zmq_ctx_new();
    void* push = nullptr;
    void* pull = nullptr;
  };
  Pair pairs[kMaxEndpoints];
  // With no linger, closing a socket throws away its unsent messages. Otherwise `zmq_ctx_term`
  // could wait for a backlog that nobody is left to read.
  const int linger = 0;
  // Bounds each send and receive to 200 ms, so that a blocked thread gets back to its loop and
  // sees the stop flag. Without it a receiver would wait forever once the senders had stopped, and
  // the join with it.
  const int timeout_ms = 200;
  for (std::size_t i = 0; i < endpoints; ++i) {
    Pair& pair = pairs[i];
    pair.push = zmq_socket(pair.send_context, ZMQ_PUSH);
    pair.pull = zmq_socket(pair.receive_context, ZMQ_PULL);
    zmq_setsockopt(pair.push, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(pair.pull, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(pair.push, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
    zmq_setsockopt(pair.pull, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    // The wildcard lets the system choose a free port, and the socket option read below returns
    // the full address, which is then used for the connect.
    if (zmq_bind(pair.push, "tcp://127.0.0.1:*") != 0) die("zmq_bind failed");
    char endpoint[256];
    std::size_t size = sizeof endpoint;
    zmq_getsockopt(pair.push, ZMQ_LAST_ENDPOINT, endpoint, &size);
    if (zmq_connect(pair.pull, endpoint) != 0) die("zmq_connect failed");
  }
  Counter counters[kMaxEndpoints];
  std::atomic<bool> stop{false};
  std::atomic<bool> quit{false};
  const std::vector<unsigned char> bytes = pattern_payload(payload);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < endpoints; ++i) {
    threads.emplace_back([&, i] {
      run_as_sender(i);
      while (!stop.load(std::memory_order_relaxed))
        zmq_send(pairs[i].push, bytes.data(), payload, 0);
    });
  }
  std::vector<std::thread> receivers;
  for (std::size_t i = 0; i < endpoints; ++i) {
    receivers.emplace_back([&, i] {
      run_as_network(i);
      alignas(64) unsigned char buffer[kSlotBytes];
      while (!quit.load(std::memory_order_relaxed)) {
        // A timeout returns -1 and is not counted. Zero is a success, the size of an empty
        // message, so testing for `> 0` would lose every message of the 0-byte row.
        if (zmq_recv(pairs[i].pull, buffer, sizeof buffer, 0) >= 0) {
          keep(buffer);
          counters[i].bump();
        }
      }
    });
  }
  const double rate = count_window(counters, endpoints, timing);
  // The senders finish first while the receivers go on draining, so a sender held up by a full
  // queue can still get through.
  stop.store(true);
  for (auto& thread : threads) thread.join();
  quit.store(true);
  for (auto& thread : receivers) thread.join();
  // Sockets are closed only after the joins, as a libzmq socket must not be used by two threads at
  // once, and before the contexts end, because `zmq_ctx_term` blocks until all sockets of its
  // context are closed.
  for (std::size_t i = 0; i < endpoints; ++i) {
    zmq_close(pairs[i].push);
    zmq_close(pairs[i].pull);
  }
  for (Pair& pair : pairs) {
    zmq_ctx_term(pair.send_context);
    zmq_ctx_term(pair.receive_context);
  }
  return rate;
}
#endif

#if defined(Z2_BENCH_HAVE_NNG)
// push0 -> pull0 over tcp on loopback.
double run_nng(std::uint32_t payload, std::size_t endpoints, const Timing& timing) {
  nng_socket push[kMaxEndpoints];
  nng_socket pull[kMaxEndpoints];
  for (std::size_t i = 0; i < endpoints; ++i) {
    nng_listener listener;
    if (nng_push0_open(&push[i]) != 0 || nng_pull0_open(&pull[i]) != 0) die("nng open failed");
    // These timeouts let both loops look at their stop flags again even when no message can be
    // sent or received.
    nng_socket_set_ms(push[i], NNG_OPT_SENDTIMEO, 200);
    nng_socket_set_ms(pull[i], NNG_OPT_RECVTIMEO, 200);
    // Port 0 asks for any free port; the number really bound is read from the listener and put
    // into the URL for the dial.
    if (nng_listen(push[i], "tcp://127.0.0.1:0", &listener, 0) != 0) die("nng_listen failed");
    int port = 0;
    nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    if (nng_dial(pull[i], url.c_str(), nullptr, 0) != 0) die("nng_dial failed");
  }
  Counter counters[kMaxEndpoints];
  std::atomic<bool> stop{false};
  std::atomic<bool> quit{false};
  // Not const, unlike in the libzmq run, because `nng_send` takes a non-const pointer.
  std::vector<unsigned char> bytes = pattern_payload(payload);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < endpoints; ++i) {
    threads.emplace_back([&, i] {
      run_as_sender(i);
      while (!stop.load(std::memory_order_relaxed)) nng_send(push[i], bytes.data(), payload, 0);
    });
  }
  std::vector<std::thread> receivers;
  for (std::size_t i = 0; i < endpoints; ++i) {
    receivers.emplace_back([&, i] {
      run_as_network(i);
      alignas(64) unsigned char buffer[kSlotBytes];
      while (!quit.load(std::memory_order_relaxed)) {
        // Set anew for every call: `nng_recv` takes the buffer's capacity in it and overwrites it
        // with the message's length. Reused after a 100-byte message, it would announce a buffer
        // of only 100 bytes.
        std::size_t size = sizeof buffer;
        if (nng_recv(pull[i], buffer, &size, 0) == 0) {
          keep(buffer);
          counters[i].bump();
        }
      }
    });
  }
  const double rate = count_window(counters, endpoints, timing);
  stop.store(true);
  for (auto& thread : threads) thread.join();
  quit.store(true);
  for (auto& thread : receivers) thread.join();
  for (std::size_t i = 0; i < endpoints; ++i) {
    nng_close(push[i]);
    nng_close(pull[i]);
  }
  return rate;
}
#endif

using Runner = double (*)(std::uint32_t, std::size_t, const Timing&);

// `name` is what `--receivers` is matched against and also the receiver part of the key in the
// results.
struct Receiver {
  std::string name;
  Runner run;
};

// This order is the order of the runs and of the table rows, whatever order `--receivers` lists
// them in. Peer libraries appear only if they were compiled in.
std::vector<Receiver> available_receivers() {
  std::vector<Receiver> all = {{"limit", run_limit},
                               {"limit2", run_limit_two_threads},
                               {"limit-blocking", run_limit_blocking},
                               {"callback", run_callback},
                               {"polling", run_polling}};
#if defined(Z2_BENCH_HAVE_ZMQ)
  all.push_back({"libzmq", run_zmq});
#endif
#if defined(Z2_BENCH_HAVE_NNG)
  all.push_back({"nng", run_nng});
#endif
  return all;
}

// Labels for the Markdown table only; the CSV keeps the short names.
std::string describe(const std::string& name) {
  if (name == "limit") return "limit (recv + parse + copy)";
  if (name == "limit2") return "limit, two threads (+ hand-off + copy)";
  if (name == "limit-blocking") return "limit with blocking recv (the old limit)";
  if (name == "callback") return "library, callback";
  if (name == "polling") return "library, polling";
  if (name == "libzmq") return "libzmq PUSH/PULL";
  if (name == "nng") return "nng push0/pull0";
  return name;
}

// Sorts by endpoint count, then payload, then receiver name, which is also the order of the CSV
// rows.
struct Key {
  std::size_t endpoints;
  std::uint32_t payload;
  std::string receiver;
  bool operator<(const Key& o) const {
    return std::tie(endpoints, payload, receiver) < std::tie(o.endpoints, o.payload, o.receiver);
  }
};

int run(int argc, char** argv) {
  allowed_cpus();  // before any row narrows this thread's cores
  const bool quick = has_flag(argc, argv, "--quick");
  // `--quick` changes only the defaults of these three figures.
  const long runs = option_int(argc, argv, "--runs", quick ? 2 : 5);
  const Timing timing{static_cast<int>(option_int(argc, argv, "--warmup-ms", quick ? 100 : 300)),
                      static_cast<int>(option_int(argc, argv, "--window-ms", quick ? 250 : 1000))};
  std::vector<std::uint32_t> payloads;
  for (const auto& p : option_list(argc, argv, "--payloads", "0,100,1000")) {
    payloads.push_back(static_cast<std::uint32_t>(std::stoul(p)));
  }
  std::vector<std::size_t> endpoint_counts;
  for (const auto& e : option_list(argc, argv, "--endpoints", "1,3")) {
    const std::size_t n = std::stoul(e);
    // The counters, copy buffers and sockets of a run are fixed arrays of kMaxEndpoints elements,
    // so a larger number would index past their ends.
    if (n < 1 || n > kMaxEndpoints) die("--endpoints takes 1 to 3");
    endpoint_counts.push_back(n);
  }
  std::vector<std::string> wanted = option_list(
      argc, argv, "--receivers", "limit,limit2,limit-blocking,callback,polling,libzmq,nng");
  std::vector<Receiver> receivers;
  for (const Receiver& r : available_receivers()) {
    if (std::find(wanted.begin(), wanted.end(), r.name) != wanted.end()) receivers.push_back(r);
  }
  // A wanted name without a match is reported and left out, and the rest still runs. Since the
  // default list names both peers, a build without them lands here by default.
  for (const std::string& name : wanted) {
    const bool found = std::any_of(receivers.begin(), receivers.end(),
                                   [&](const Receiver& r) { return r.name == name; });
    if (!found)
      std::printf("> %s rows skipped: not built (peer library not installed)\n\n", name.c_str());
  }

  // Runs interleave the receivers, so that drift in the machine's speed hits every row alike.
  std::map<Key, std::vector<double>> rates;
  for (const std::size_t endpoints : endpoint_counts) {
    for (const std::uint32_t payload : payloads) {
      for (long r = 0; r < runs; ++r) {
        for (const Receiver& receiver : receivers) {
          // Repeated before every run, as some runners call `run_as_receiver` on this very thread
          // and so change where it may run.
          place_row(endpoints);
          rates[{endpoints, payload, receiver.name}].push_back(
              receiver.run(payload, endpoints, timing));
        }
        // The single-thread limit once more at the end of the run, so that a library row is
        // never judged against a limit measured only before the machine sped up. A
        // one-thread receiver loses a whole time slice to every preemption that its
        // two-thread rivals ride out in their ring, so only its best runs show the ceiling.
        const auto limit = std::find_if(receivers.begin(), receivers.end(),
                                        [](const Receiver& x) { return x.name == "limit"; });
        // Needs another receiver in the list, since the limit alone has nothing to bracket. The
        // extra rate goes under the same key, so with 5 runs the limit has 10 samples and the
        // others 5.
        if (limit != receivers.end() && receivers.size() > 1) {
          place_row(endpoints);
          rates[{endpoints, payload, "limit"}].push_back(limit->run(payload, endpoints, timing));
        }
      }
      // Progress goes to stderr, which keeps it out of the Markdown on stdout.
      std::fprintf(stderr, "throughput: %zu endpoint(s), %u-byte payloads done\n", endpoints,
                   payload);
    }
  }

  std::printf(
      "Throughput, loopback, %ld runs of %d ms after %d ms warm-up (the single-thread limit at the "
      "start and the end of each); all endpoints "
      "together; spread is min–max over the runs. Placement, the same for every row: %s "
      "(with one endpoint; with three, the first three cores send).\n\n",
      runs, timing.window_ms, timing.warmup_ms, describe_placement(1).c_str());
  std::printf(
      "| endpoints | payload B | receiver | msgs/s (median) | spread msgs/s | payload MB/s "
      "| × limit |\n|---:|---:|---|---:|---:|---:|---:|\n");
  // Uses `find` because `operator[]` would insert an empty vector for a combination that was not
  // run, and the CSV loop would then take the median of nothing. A missing row gives an empty
  // optional.
  const auto median_of = [&](std::size_t e, std::uint32_t p, const std::string& name) {
    const auto it = rates.find({e, p, name});
    return it == rates.end() ? std::optional<double>() : std::optional<double>(median(it->second));
  };
  for (const std::size_t endpoints : endpoint_counts) {
    for (const std::uint32_t payload : payloads) {
      const std::optional<double> limit = median_of(endpoints, payload, "limit");
      for (const Receiver& receiver : receivers) {
        const std::vector<double>& v = rates[{endpoints, payload, receiver.name}];
        const double m = median(v);
        // A dash stands in when the limit was not among the chosen receivers. A median of 8M
        // msgs/s against a limit of 10M prints 0.80; with 100-byte payloads that row also shows
        // 800 MB/s, frame headers not included.
        const std::string ratio = limit && *limit > 0 ? fmt("%.2f", m / *limit) : "–";
        std::printf("| %zu | %u | %s | %s | %s–%s | %s | %s |\n", endpoints, payload,
                    describe(receiver.name).c_str(), fmt("%.3fM", m / 1e6).c_str(),
                    fmt("%.3fM", min_of(v) / 1e6).c_str(), fmt("%.3fM", max_of(v) / 1e6).c_str(),
                    fmt("%.0f", m * payload / 1e6).c_str(), ratio.c_str());
      }
    }
  }

  const std::string csv_path = option(argc, argv, "--csv", "");
  if (!csv_path.empty()) {
    FILE* csv = std::fopen(csv_path.c_str(), "w");
    if (csv == nullptr) die_errno("open " + csv_path);
    std::fprintf(csv, "endpoints,payload,receiver,msgs_per_s,min,max,payload_mb_per_s\n");
    // Rates are written as plain numbers, in msgs/s rather than millions. An existing file of that
    // name is replaced.
    for (const auto& [key, values] : rates) {
      const double m = median(values);
      std::fprintf(csv, "%zu,%u,%s,%.0f,%.0f,%.0f,%.1f\n", key.endpoints, key.payload,
                   key.receiver.c_str(), m, min_of(values), max_of(values), m * key.payload / 1e6);
    }
    std::fclose(csv);
  }

  // The figures the library is judged by, as ratios of medians from this same run.
  std::printf("\n| goal | measured | goal ratio | met |\n|---|---:|---:|---|\n");
  // Prints nothing when either side was not measured or the divisor is zero, so a run with other
  // payloads or receivers just has fewer rows. The verdict uses the unrounded ratio: 0.796 against
  // 0.8 is shown as 0.80 and still reads "no".
  const auto goal = [](const std::string& what, std::optional<double> a, std::optional<double> b,
                       double target) {
    if (!a || !b || *b <= 0) return;
    const double ratio = *a / *b;
    std::printf("| %s | %.2f | %.2f | %s |\n", what.c_str(), ratio, target,
                ratio >= target ? "yes" : "no");
  };
  goal("callback ÷ limit, msgs/s, 1 endpoint, 100 B", median_of(1, 100, "callback"),
       median_of(1, 100, "limit"), 0.8);
  goal("callback ÷ limit, MB/s, 1 endpoint, 1000 B", median_of(1, 1000, "callback"),
       median_of(1, 1000, "limit"), 0.8);
  goal("callback ÷ libzmq, msgs/s, 1 endpoint, 100 B", median_of(1, 100, "callback"),
       median_of(1, 100, "libzmq"), 8.0);
  for (const std::size_t endpoints : endpoint_counts) {
    for (const std::uint32_t payload : payloads) {
      goal("polling ÷ callback, " + std::to_string(endpoints) + " endpoint(s), " +
               std::to_string(payload) + " B",
           median_of(endpoints, payload, "polling"), median_of(endpoints, payload, "callback"),
           0.8);
    }
  }
  // The limit is a ceiling: no library row may pass its best run by more than the limit's
  // own spread over the runs.
  const auto best_of = [&](std::size_t e, std::uint32_t p, const std::string& name) {
    // Takes the fastest run instead of the median, to compare ceiling with ceiling.
    const auto it = rates.find({e, p, name});
    return it == rates.end() ? std::optional<double>() : std::optional<double>(max_of(it->second));
  };
  for (const std::size_t endpoints : endpoint_counts) {
    for (const std::uint32_t payload : payloads) {
      const auto it = rates.find({endpoints, payload, "limit"});
      if (it == rates.end()) continue;
      const double best = max_of(it->second);
      // The limit's relative spread becomes the tolerance. With a best of 10M and a worst of 9M it
      // is 0.10, so a library best of 10.8M gives 1.08 and passes, while 11.2M gives 1.12 and does
      // not.
      const double spread = best > 0 ? (best - min_of(it->second)) / best : 0;
      for (const std::string name : {"callback", "polling"}) {
        const std::optional<double> row = best_of(endpoints, payload, name);
        // Skips a mode that was not run, and a limit of zero, which can't be divided by.
        if (!row || best <= 0) continue;
        const double ratio = *row / best;
        std::printf(
            "| %s best ÷ limit best, %zu endpoint(s), %u B (limit spread %.0f%%) | %.2f | "
            "≤ %.2f | %s |\n",
            name.c_str(), endpoints, payload, spread * 100, ratio, 1 + spread,
            ratio <= 1 + spread ? "yes" : "no");
      }
    }
  }
  std::printf("\n");
  // Missed goals show only in the printed tables; the exit status stays 0.
  return 0;
}

}  // namespace
}  // namespace z2bench

int main(int argc, char** argv) {
  return z2bench::run(argc, argv);
}
