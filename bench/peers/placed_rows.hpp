// SPDX-License-Identifier: Apache-2.0
// The rows measured with every thread placed: one run of one row, in the child process that
// placed_bench.cpp starts, with the threads pinned as the placement class says. A row's name
// says what it runs (PAYLOAD is 100 or 1000 bytes, 100 when left out; RATE is msgs/s, written
// 1k, 10k, 100k, 1M or in digits):
//  - throughput[-PAYLOAD]: callback mode, a sender as fast as the socket takes it; msgs/s;
//  - polling[-PAYLOAD]: the same into a polling reader (untimed z2_ezovev_read) on the
//    consumer's core; msgs/s;
//  - plain[-PAYLOAD]: the one-thread limit receiver (recv, cut, copy) on the network thread's
//    core; msgs/s;
//  - slow: callback mode with a callback that spends 50 µs per message; msgs/s;
//  - cpu[-RATE] (1k when left out): callback mode at RATE paced; CPU ns per message of the
//    network thread, of the delivery thread and of both, from /proc/self/task/TID/schedstat;
//    plain-cpu-RATE: the plain receiver's thread at RATE;
//  - latency-RATE: callback mode at RATE paced, one-way latency p50 and p99 from the sender's
//    stamps over the window; plain-latency-RATE: the plain receiver's;
//  - handoff: sparse hand-offs (the next message only once the previous was delivered) in
//    callback mode: how many took over 5 ms (the parent gives them per 10^5), and their p50
//    and p99;
//  - busy: two spinning counter threads of the application, one on each receiving core, while
//    the library takes 10k msgs/s paced; their count against a window without the library.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "library_threads.hpp"
#include "paced_sender.hpp"
#include "placement.hpp"
#include "row_names.hpp"
#include "stamps.hpp"

namespace z2bench {

struct RowFigure {
  std::string name;
  double value;
};

struct RunSettings {
  PlacementClass where;
  int warmup_ms = 100;
  int window_ms = 200;
  std::uint32_t handoffs = 20000;  // per run of the handoff row
};

// Waits (bounded) for the first message, then for the warm-up.
inline void await_first(const Counter& counter, const RunSettings& s) {
  const std::int64_t deadline = now_ns() + 5000000000;
  while (counter.get() == 0) {
    if (now_ns() > deadline) die("no message within 5 s");
    sleep_ms(1);
  }
  sleep_ms(s.warmup_ms);
}

// Waits for the first message, then the warm-up; returns messages per second over the window.
inline double count_placed_window(const Counter& counter, const RunSettings& s) {
  await_first(counter, s);
  const std::uint64_t c0 = counter.get();
  const std::int64_t t0 = now_ns();
  sleep_ms(s.window_ms);
  const std::uint64_t c1 = counter.get();
  const std::int64_t t1 = now_ns();
  return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
}

struct PlacedCallback {
  Counter counter;
  std::int64_t spend_ns = 0;
  LatencyLog* log = nullptr;
  alignas(64) unsigned char copy[kSlotBytes];
};

inline void placed_on_message(void* user_data, std::uint32_t, const std::uint8_t* data,
                              std::uint32_t length) {
  auto* context = static_cast<PlacedCallback*>(user_data);
  std::memcpy(context->copy, data, length);
  keep(context->copy);
  if (context->log != nullptr) context->log->record(context->copy);
  if (context->spend_ns > 0) {
    const std::int64_t until = now_ns() + context->spend_ns;
    while (now_ns() < until) cpu_pause();
  }
  context->counter.bump();
}

// A started one-endpoint client with its threads pinned: in callback mode (a callback given)
// the network and delivery threads; in polling mode the network thread, and the reader the
// caller starts goes on the consumer's core.
struct PlacedClient {
  PlacedClient(std::uint16_t port, z2_ezovev_message_callback callback, void* user_data,
               const PlacementClass& where)
      : client({port}, callback, user_data) {
    allow_self({where.network, where.consumer});  // until they are found, they stay near
    const std::vector<pid_t> before = task_ids();
    client.start();
    threads = find_library_threads(before, 1, callback != nullptr ? 1 : 0, false);
    allow_self(allowed_core_list());
    if (!pin_thread(threads.network[0], where.network) ||
        (callback != nullptr && !pin_thread(threads.delivery[0], where.consumer))) {
      die_errno("sched_setaffinity of a library thread");
    }
  }
  PlacedClient(std::uint16_t port, PlacedCallback& context, const PlacementClass& where)
      : PlacedClient(port, placed_on_message, &context, where) {}
  ~PlacedClient() { client.stop(); }
  PlacedClient(const PlacedClient&) = delete;
  PlacedClient& operator=(const PlacedClient&) = delete;

  LibraryClient client;
  LibraryThreads threads;
};

// Starts `sender`'s thread on the sender's core.
template <class Sender>
void start_placed_sender(Sender& sender, const PlacementClass& where) {
  allow_self({where.sender});
  sender.start();
  allow_self(allowed_core_list());
}

// A polling reader on the consumer's core: start_reader's thread inherits the caller's cores.
template <class OnMessage>
std::thread start_placed_reader(LibraryClient& client, const std::atomic<bool>& quit,
                                const PlacementClass& where, OnMessage on_message) {
  allow_self({where.consumer});
  std::thread reader = start_reader(client, 0, quit, std::move(on_message));
  allow_self(allowed_core_list());
  return reader;
}

inline double named_figure(const PlacedClient& placed) {
  return placed.threads.named ? 1.0 : 0.0;
}

inline std::vector<RowFigure> run_throughput(const RunSettings& s, std::uint32_t payload,
                                             std::int64_t spend_ns) {
  StreamSender sender(payload);
  start_placed_sender(sender, s.where);
  auto context = std::make_unique<PlacedCallback>();
  context->spend_ns = spend_ns;
  PlacedClient placed(sender.port(), *context, s.where);
  const double rate = count_placed_window(context->counter, s);
  placed.client.stop();
  sender.stop();
  return {{"msgs_per_s", rate}, {"named", named_figure(placed)}};
}

inline std::vector<RowFigure> run_polling(const RunSettings& s, std::uint32_t payload) {
  StreamSender sender(payload);
  start_placed_sender(sender, s.where);
  auto counter = std::make_unique<Counter>();
  PlacedClient placed(sender.port(), nullptr, nullptr, s.where);
  std::atomic<bool> quit{false};
  std::thread reader =
      start_placed_reader(placed.client, quit, s.where, [&counter](const std::uint8_t* buffer) {
        keep(buffer);
        counter->bump();
      });
  const double rate = count_placed_window(*counter, s);
  quit.store(true);
  placed.client.stop();
  reader.join();
  sender.stop();
  return {{"msgs_per_s", rate}, {"named", named_figure(placed)}};
}

// The plain receiver on the network thread's core, fed by `sender` (started here); `on_message`
// runs per message; `tid` receives the receiving thread's id.
template <class Sender, class OnMessage>
class PlainReceiver {
 public:
  PlainReceiver(Sender& sender, const PlacementClass& where, OnMessage on_message)
      : on_message_(std::move(on_message)) {
    start_placed_sender(sender, where);
    thread_ = std::thread([this, port = sender.port(), core = where.network] {
      pin_self(core);
      tid_.store(own_tid());
      run_limit_receiver(port, on_message_, quit_);
    });
    const std::int64_t deadline = now_ns() + 5000000000;
    while (tid_.load() == 0) {
      if (now_ns() > deadline) die("the plain receiver did not start within 5 s");
      sleep_ms(1);
    }
  }
  ~PlainReceiver() { stop(); }
  PlainReceiver(const PlainReceiver&) = delete;
  PlainReceiver& operator=(const PlainReceiver&) = delete;
  pid_t tid() const noexcept { return tid_.load(); }
  void stop() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  OnMessage on_message_;
  std::atomic<bool> quit_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

inline std::vector<RowFigure> run_plain(const RunSettings& s, std::uint32_t payload) {
  StreamSender sender(payload);
  auto counter = std::make_unique<Counter>();
  auto on_message = [c = counter.get()](const unsigned char* slot, std::uint32_t) {
    keep(slot);
    c->bump();
  };
  PlainReceiver<StreamSender, decltype(on_message)> receiver(sender, s.where, on_message);
  const double rate = count_placed_window(*counter, s);
  receiver.stop();
  sender.stop();
  return {{"msgs_per_s", rate}};
}

// CPU of the given threads per message over the window (at least 500 ms: at 1k msgs/s a short
// window holds too few messages); the first figure per thread, then their sum.
inline std::vector<double> cpu_per_message(const Counter& counter, const std::vector<pid_t>& tids,
                                           const RunSettings& s) {
  await_first(counter, s);
  const std::uint64_t m0 = counter.get();
  std::vector<std::uint64_t> cpu0;
  for (const pid_t tid : tids) cpu0.push_back(task_cpu_ns(tid));
  sleep_ms(std::max(s.window_ms, 500));
  std::vector<std::uint64_t> cpu1;
  for (const pid_t tid : tids) cpu1.push_back(task_cpu_ns(tid));
  const std::uint64_t m1 = counter.get();
  const double messages = static_cast<double>(std::max<std::uint64_t>(m1 - m0, 1));
  std::vector<double> per;
  double total = 0;
  for (std::size_t i = 0; i < tids.size(); ++i) {
    per.push_back(static_cast<double>(cpu1[i] - cpu0[i]) / messages);
    total += per.back();
  }
  per.push_back(total);
  return per;
}

inline std::vector<RowFigure> run_cpu(const RunSettings& s, std::uint32_t rate) {
  PacedSender sender(kPlacedPayload, rate);
  start_placed_sender(sender, s.where);
  auto context = std::make_unique<PlacedCallback>();
  PlacedClient placed(sender.port(), *context, s.where);
  const std::vector<double> per =
      cpu_per_message(context->counter, {placed.threads.network[0], placed.threads.delivery[0]}, s);
  placed.client.stop();
  sender.stop();
  return {{"network_ns_per_msg", per[0]},
          {"delivery_ns_per_msg", per[1]},
          {"total_ns_per_msg", per[2]},
          {"named", named_figure(placed)}};
}

inline std::vector<RowFigure> run_plain_cpu(const RunSettings& s, std::uint32_t rate) {
  PacedSender sender(kPlacedPayload, rate);
  auto counter = std::make_unique<Counter>();
  auto on_message = [c = counter.get()](const unsigned char* slot, std::uint32_t) {
    keep(slot);
    c->bump();
  };
  PlainReceiver<PacedSender, decltype(on_message)> receiver(sender, s.where, on_message);
  const std::vector<double> per = cpu_per_message(*counter, {receiver.tid()}, s);
  receiver.stop();
  sender.stop();
  return {{"total_ns_per_msg", per[0]}};
}

// Latency over the window of a log that records from the first message on: the samples
// between the counts taken at the window's two ends.
struct LatencyWindow {
  explicit LatencyWindow(std::uint32_t rate, const RunSettings& s)
      : log(static_cast<std::size_t>(rate) *
                static_cast<std::size_t>(s.warmup_ms + latency_window_ms(s) + 2000) / 1000 +
            1000) {}
  static int latency_window_ms(const RunSettings& s) { return std::max(s.window_ms, 500); }

  std::vector<RowFigure> measure(const Counter& counter, const RunSettings& s) {
    await_first(counter, s);
    const std::uint64_t c0 = log.taken();
    sleep_ms(latency_window_ms(s));
    const std::uint64_t c1 = std::min<std::uint64_t>(log.taken(), log.samples.size());
    if (c1 <= c0) die("no latency sample in the window (the log was too small)");
    std::vector<std::int64_t> window(log.samples.begin() + static_cast<std::ptrdiff_t>(c0),
                                     log.samples.begin() + static_cast<std::ptrdiff_t>(c1));
    std::sort(window.begin(), window.end());
    return {{"p50_us", static_cast<double>(percentile(window, 0.50)) / 1e3},
            {"p99_us", static_cast<double>(percentile(window, 0.99)) / 1e3}};
  }

  LatencyLog log;
};

inline std::vector<RowFigure> run_latency(const RunSettings& s, std::uint32_t rate) {
  PacedSender sender(kPlacedPayload, rate);
  start_placed_sender(sender, s.where);
  auto latency = std::make_unique<LatencyWindow>(rate, s);
  auto context = std::make_unique<PlacedCallback>();
  context->log = &latency->log;
  PlacedClient placed(sender.port(), *context, s.where);
  std::vector<RowFigure> figures = latency->measure(context->counter, s);
  placed.client.stop();
  sender.stop();
  figures.push_back({"named", named_figure(placed)});
  return figures;
}

inline std::vector<RowFigure> run_plain_latency(const RunSettings& s, std::uint32_t rate) {
  PacedSender sender(kPlacedPayload, rate);
  auto latency = std::make_unique<LatencyWindow>(rate, s);
  auto counter = std::make_unique<Counter>();
  auto on_message = [c = counter.get(), l = &latency->log](const unsigned char* slot,
                                                           std::uint32_t) {
    l->record(slot);
    c->bump();
  };
  PlainReceiver<PacedSender, decltype(on_message)> receiver(sender, s.where, on_message);
  std::vector<RowFigure> figures = latency->measure(*counter, s);
  receiver.stop();
  sender.stop();
  return figures;
}

inline void placed_handoff_message(void* user_data, std::uint32_t, const std::uint8_t* data,
                                   std::uint32_t) {
  static_cast<Handoff*>(user_data)->delivered_message(data);
}

inline std::vector<RowFigure> run_handoff(const RunSettings& s) {
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  auto handoff = std::make_unique<Handoff>(s.handoffs);
  PlacedClient placed(port, placed_handoff_message, handoff.get(), s.where);
  // This thread is the sender, on the sender's core for the sequence.
  allow_self({s.where.sender});
  Fd fd = accept_receiver(listener.get());
  set_timeouts(fd.get(), 2000);
  send_one_at_a_time(fd.get(), *handoff);
  allow_self(allowed_core_list());
  placed.client.stop();
  std::vector<std::int64_t> samples = handoff->samples;
  std::sort(samples.begin(), samples.end());
  const auto slow = static_cast<double>(samples.end() -
                                        std::upper_bound(samples.begin(), samples.end(), kSlowNs));
  return {{"over_5ms", slow},
          {"p50_us", static_cast<double>(percentile(samples, 0.50)) / 1e3},
          {"p99_us", static_cast<double>(percentile(samples, 0.99)) / 1e3},
          {"named", named_figure(placed)}};
}

// Counter threads of the application, one per receiving core; their total over a window.
class BusyCounters {
 public:
  explicit BusyCounters(const std::vector<int>& cores) : counts_(cores.size()) {
    for (std::size_t i = 0; i < cores.size(); ++i) {
      threads_.emplace_back([this, i, core = cores[i]] {
        pin_self(core);
        Counter& count = counts_[i];
        while (!stop_.load(std::memory_order_relaxed)) count.bump();
      });
    }
  }
  ~BusyCounters() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  BusyCounters(const BusyCounters&) = delete;
  BusyCounters& operator=(const BusyCounters&) = delete;
  // Counts per second over `ms`.
  double rate_over(int ms) const {
    const auto total = [this] {
      std::uint64_t sum = 0;
      for (const Counter& c : counts_) sum += c.get();
      return sum;
    };
    const std::uint64_t c0 = total();
    const std::int64_t t0 = now_ns();
    sleep_ms(ms);
    const std::uint64_t c1 = total();
    return static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(now_ns() - t0);
  }

 private:
  std::vector<Counter> counts_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

inline std::vector<RowFigure> run_busy(const RunSettings& s) {
  BusyCounters counters({s.where.network, s.where.consumer});
  sleep_ms(s.warmup_ms);
  const double alone = counters.rate_over(s.window_ms);
  PacedSender sender(kPlacedPayload, 10000);
  start_placed_sender(sender, s.where);
  auto context = std::make_unique<PlacedCallback>();
  PlacedClient placed(sender.port(), *context, s.where);
  await_first(context->counter, s);
  const double beside = counters.rate_over(s.window_ms);
  placed.client.stop();
  sender.stop();
  return {{"work_kept", alone > 0 ? beside / alone : 0}, {"named", named_figure(placed)}};
}

// One run of `row`, with the contended class's busy threads running throughout.
inline std::vector<RowFigure> run_placed_row(const std::string& row, const RunSettings& s) {
  const RowChoice parsed = parse_row(row);
  std::unique_ptr<Spinners> spinners;
  if (s.where.spinners_per_core > 0) {
    spinners = std::make_unique<Spinners>(std::vector<int>{s.where.network, s.where.consumer},
                                          s.where.spinners_per_core);
  }
  if (parsed.kind == "throughput") return run_throughput(s, parsed.payload, 0);
  if (parsed.kind == "polling") return run_polling(s, parsed.payload);
  if (parsed.kind == "slow") return run_throughput(s, kPlacedPayload, 50000);
  if (parsed.kind == "plain") return run_plain(s, parsed.payload);
  if (parsed.kind == "cpu") return run_cpu(s, parsed.rate);
  if (parsed.kind == "plain-cpu") return run_plain_cpu(s, parsed.rate);
  if (parsed.kind == "latency") return run_latency(s, parsed.rate);
  if (parsed.kind == "plain-latency") return run_plain_latency(s, parsed.rate);
  if (parsed.kind == "handoff") return run_handoff(s);
  if (parsed.kind == "busy") return run_busy(s);
  die("unknown row " + row);
}

}  // namespace z2bench
