// SPDX-License-Identifier: Apache-2.0
// One-way latency on loopback. The sender stamps CLOCK_MONOTONIC nanoseconds into each 100-byte
// payload just before its send; every receiver subtracts that from the time it got the message.
//  - steady rate: 10k and 100k messages per second, the library (callback and polling), the
//    bare receiver and libzmq in the same run;
//  - sparse hand-off: one message at a time, the next only after the previous was delivered,
//    counting deliveries that took over 5 ms (a lost wake-up shows up as one of the library's
//    50 ms safety time-outs).
//
//   z2_bench_latency [--quick] [--runs N] [--seconds S] [--handoffs N]
//                    [--receivers limit,callback,polling,libzmq] [--csv FILE]
#include <memory>

#include "bench_common.hpp"
#include "library_threads.hpp"
#include "paced_sender.hpp"
#include "stamps.hpp"

#if defined(Z2_BENCH_HAVE_ZMQ)
#include <zmq.h>
#endif

namespace z2bench {
namespace {

// The stamp sits in the first 8 bytes of the payload, so this has to stay at least 8, and it must
// fit the kSlotBytes buffers that receivers copy into.
constexpr std::uint32_t kPayload = 100;
constexpr std::int64_t kWarmupNs = 250000000;  // samples of the first 250 ms are left out
// Kept a little under 50 ms, because a delivery that had to sit out the wait can measure slightly
// less than its full length.
constexpr std::int64_t kLostNs = 45000000;     // near the delivery thread's 50 ms safety wait

// One steady-rate run, shared by the sending side and by await_all. The rate must not be zero, as
// both the deadline and libzmq's send period divide by it.
struct Plan {
  std::uint32_t rate;  // messages per second
  // How many messages await_all waits for. Only latency_zmq also uses it as the number to send;
  // the paced sender is not given a count and is ended with stop().
  std::uint64_t messages;
  std::int64_t
      start_ns;  // monotonic time of libzmq's first send (the paced sender starts on connect)
};

// Blocks until the log holds `expected` messages, or ends the benchmark when they are too late.
// The deadline is the whole seconds the sending takes plus 10 s: 300000 messages at 100000 per
// second give 3 + 10 = 13 s after start_ns. The fraction lost in the integer division is covered
// by that margin.
void await_all(const LatencyLog& log, std::uint64_t expected, const Plan& plan) {
  const std::int64_t deadline =
      plan.start_ns + static_cast<std::int64_t>(expected / plan.rate + 10) * 1000000000;
  while (log.taken() < expected) {
    if (now_ns() > deadline) {
      die("only " + std::to_string(log.taken()) + " of " + std::to_string(expected) +
          " messages arrived");
    }
    sleep_ms(2);
  }
}

// The start lies 200 ms ahead so that libzmq's sockets can be set up and connected before the
// first send is due. For the other receivers start_ns only feeds the deadline. At 10000 per second
// over 3 s the plan holds 30000 messages.
Plan make_plan(std::uint32_t rate, double seconds) {
  return Plan{rate, static_cast<std::uint64_t>(rate * seconds), now_ns() + 200000000};
}

// The sender exists first because the receiver needs its port. The receiver thread refers to the
// log, the handler and `quit` on this stack, so it has to be joined before returning.
void latency_limit(const Plan& plan, LatencyLog& log) {
  PacedSender sender(kPayload, plan.rate, sender_core(0));
  std::atomic<bool> quit{false};
  auto on_message = [&log](const unsigned char* slot, std::uint32_t) { log.record(slot); };
  std::thread receiver([&] {
    run_as_network(0);
    run_limit_receiver(sender.port(), on_message, quit);
  });
  sender.start();
  await_all(log, plan.messages, plan);
  quit.store(true);
  sender.stop();
  receiver.join();
}

// Must outlive the client, whose callback writes into it; latency_callback therefore declares it
// before the client.
struct CallbackContext {
  LatencyLog* log;
  alignas(64) unsigned char copy[kSlotBytes];
};

// The payload is copied before the log reads the stamp, so the cost of the copy is part of the
// measured latency. The length is not checked here: it must not exceed kSlotBytes.
void record_message(void* user_data, std::uint32_t, const std::uint8_t* data,
                    std::uint32_t length) {
  auto* context = static_cast<CallbackContext*>(user_data);
  std::memcpy(context->copy, data, length);
  keep(context->copy);
  context->log->record(context->copy);
}

void latency_callback(const Plan& plan, LatencyLog& log) {
  PacedSender sender(kPayload, plan.rate, sender_core(0));
  auto context = std::make_unique<CallbackContext>();
  context->log = &log;
  LibraryClient client({sender.port()}, record_message, context.get());
  run_as_receiver();  // the library's threads inherit it until they are pinned
  start_pinned(client, true);
  sender.start();
  await_all(log, plan.messages, plan);
  client.stop();
  sender.stop();
}

// The reader may be blocked in a read when the last message has arrived. So `quit` is set first,
// then the client is stopped, and only then is the reader joined; joining before the stop could
// hang.
void latency_polling(const Plan& plan, LatencyLog& log) {
  PacedSender sender(kPayload, plan.rate, sender_core(0));
  LibraryClient client({sender.port()}, nullptr, nullptr);
  std::atomic<bool> quit{false};
  run_as_receiver();  // the library's threads inherit it until they are pinned
  start_pinned(client, false);
  std::thread reader =
      start_reader(client, 0, quit, [&log](const std::uint8_t* b) { log.record(b); });
  sender.start();
  await_all(log, plan.messages, plan);
  quit.store(true);
  client.stop();
  reader.join();
  sender.stop();
}

#if defined(Z2_BENCH_HAVE_ZMQ)
// Each side has a context of its own, so sender and receiver do not share a libzmq I/O thread,
// much as two separate processes would not.
void latency_zmq(const Plan& plan, LatencyLog& log) {
  void* send_context = zmq_ctx_new();
  void* receive_context = zmq_ctx_new();
  void* push = zmq_socket(send_context, ZMQ_PUSH);
  void* pull = zmq_socket(receive_context, ZMQ_PULL);
  // With no linger, closing a socket drops what is still queued; otherwise zmq_ctx_term could
  // block on unsent messages.
  const int linger = 0;
  // An idle receive gives up after 200 ms so that the loop can look at `quit`; the join below may
  // wait that long.
  const int timeout_ms = 200;
  zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(pull, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  const int send_timeout_ms = 2000;  // a receiver that is gone cannot hold the sender forever
  zmq_setsockopt(push, ZMQ_SNDTIMEO, &send_timeout_ms, sizeof send_timeout_ms);
  // The wildcard lets the system pick a free port. The address actually bound is then read back
  // for the connect.
  if (zmq_bind(push, "tcp://127.0.0.1:*") != 0) die("zmq_bind failed");
  char endpoint[256];
  std::size_t size = sizeof endpoint;
  zmq_getsockopt(push, ZMQ_LAST_ENDPOINT, endpoint, &size);
  if (zmq_connect(pull, endpoint) != 0) die("zmq_connect failed");
  std::atomic<bool> quit{false};
  // A libzmq socket may not be used by two threads at once. `pull` passes to this thread when it
  // starts and comes back for closing at the join; `push` does the same with the sender thread.
  std::thread receiver([&] {
    run_as_network(0);
    alignas(64) unsigned char buffer[kSlotBytes];
    while (!quit.load(std::memory_order_relaxed)) {
      // A time-out returns -1 and is skipped here; the comparison also guarantees that a whole
      // 8-byte stamp is in the buffer before it is read.
      if (zmq_recv(pull, buffer, sizeof buffer, 0) >= 8) log.record(buffer);
    }
  });
  // The PUSH socket holds messages until the peer is connected; wait for that so the first
  // stamps do not include the connect.
  sleep_ms(100);
  std::thread sender([&] {
    run_as_sender();
    tight_timer_slack();
    unsigned char payload[kPayload];
    for (std::uint32_t i = 0; i < kPayload; ++i) payload[i] = static_cast<unsigned char>(i);
    const double period_ns = 1e9 / plan.rate;
    for (std::uint64_t i = 0; i < plan.messages; ++i) {
      // Each send time is computed from the start, not from the previous send, so delays and
      // rounding do not add up. At 100000 per second the period is 10000 ns and message 250 is due
      // 2500000 ns after the start. A sender that falls behind sends at once until it has caught
      // up.
      wait_until_ns(plan.start_ns + static_cast<std::int64_t>(static_cast<double>(i) * period_ns));
      // The stamp is taken after the wait, so a sender that wakes late does not add its own delay
      // to the latency.
      store_stamp(payload, now_ns());
      zmq_send(push, payload, sizeof payload, 0);
    }
  });
  sender.join();
  await_all(log, plan.messages, plan);
  quit.store(true);
  receiver.join();
  // Both sockets must be closed before the contexts are terminated, since zmq_ctx_term waits for
  // open sockets.
  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(send_context);
  zmq_ctx_term(receive_context);
}
#endif

// ---- sparse hand-off ------------------------------------------------------------------------

// Runs the hand-off sequence against a receiver that connects to `listener`.
void handoff_sender(Fd& listener, Handoff& handoff) {
  // This moves only the calling thread to the sender's placement; receiver threads started earlier
  // keep theirs. The connection closes when `fd` goes out of scope at the end.
  run_as_sender();
  Fd fd = accept_receiver(listener.get());
  set_timeouts(fd.get(), 2000);
  send_one_at_a_time(fd.get(), handoff);
}

// The listener is open before the receiver thread starts, so its connect succeeds even if it comes
// before the accept in handoff_sender.
void handoff_limit(Handoff& handoff) {
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  std::atomic<bool> quit{false};
  auto on_message = [&handoff](const unsigned char* slot, std::uint32_t) {
    handoff.delivered_message(slot);
  };
  std::thread receiver([&] {
    run_as_network(0);
    run_limit_receiver(port, on_message, quit);
  });
  handoff_sender(listener, handoff);  // closing the connection ends the receiver
  quit.store(true);
  receiver.join();
}

// Unlike record_message this reads the stamp straight from the library's buffer, without a copy.
void handoff_message(void* user_data, std::uint32_t, const std::uint8_t* data, std::uint32_t) {
  static_cast<Handoff*>(user_data)->delivered_message(data);
}

// The client is started before anyone accepts; its connection waits in the listener's queue until
// handoff_sender takes it. The library's threads start while this thread still has the receiver's
// placement, which handoff_sender then changes.
void handoff_callback(Handoff& handoff) {
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  LibraryClient client({port}, handoff_message, &handoff);
  run_as_receiver();
  start_pinned(client, true);
  handoff_sender(listener, handoff);
  client.stop();
}

// Shuts down in the same order as latency_polling, for the same reason: the reader may be blocked
// in a read.
void handoff_polling(Handoff& handoff) {
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  LibraryClient client({port}, nullptr, nullptr);
  std::atomic<bool> quit{false};
  run_as_receiver();
  start_pinned(client, false);
  std::thread reader = start_reader(
      client, 0, quit, [&handoff](const std::uint8_t* b) { handoff.delivered_message(b); });
  handoff_sender(listener, handoff);
  quit.store(true);
  client.stop();
  reader.join();
}

// ---- output ---------------------------------------------------------------------------------

struct Summary {
  std::size_t samples = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
  // A sample beyond the lost limit is counted here as well, so this is never smaller than
  // over_lost.
  std::size_t over_slow = 0;
  std::size_t over_lost = 0;
};

// Takes its own copy because it sorts; the percentiles, the maximum and both counts rely on that
// order.
Summary summarise(std::vector<std::int64_t> samples) {
  Summary s;
  std::sort(samples.begin(), samples.end());
  s.samples = samples.size();
  s.p50 = static_cast<double>(percentile(samples, 0.50)) / 1e3;
  s.p99 = static_cast<double>(percentile(samples, 0.99)) / 1e3;
  s.p999 = static_cast<double>(percentile(samples, 0.999)) / 1e3;
  s.max = samples.empty() ? 0 : static_cast<double>(samples.back()) / 1e3;
  // Counts samples strictly above the limit. With 1, 5, 6 and 50 ms, two are over 5 ms and one is
  // over 45 ms.
  s.over_slow = static_cast<std::size_t>(samples.end() -
                                         std::upper_bound(samples.begin(), samples.end(), kSlowNs));
  s.over_lost = static_cast<std::size_t>(samples.end() -
                                         std::upper_bound(samples.begin(), samples.end(), kLostNs));
  return s;
}

using SteadyRunner = void (*)(const Plan&, LatencyLog&);
// `name` is what --receivers and the CSV use, `title` is what the printed table shows.
struct SteadyReceiver {
  std::string name;
  std::string title;
  SteadyRunner run;
};

using HandoffRunner = void (*)(Handoff&);
struct HandoffReceiver {
  std::string name;
  std::string title;
  HandoffRunner run;
};

bool wanted(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Measures all steady-rate rows first, then prints their table, the optional CSV and the goals,
// and runs the hand-offs last.
int run(int argc, char** argv) {
  allowed_cpus();  // before any row narrows this thread's cores
  const bool quick = has_flag(argc, argv, "--quick");
  const long runs = std::max(1L, option_int(argc, argv, "--runs", quick ? 1 : 3));
  const double seconds = static_cast<double>(option_int(argc, argv, "--seconds", quick ? 1 : 3));
  const auto handoffs =
      static_cast<std::uint32_t>(option_int(argc, argv, "--handoffs", quick ? 20000 : 1000000));
  const std::vector<std::string> names =
      option_list(argc, argv, "--receivers", "limit,callback,polling,libzmq");

  std::vector<SteadyReceiver> steady = {{"limit", "limit (recv + parse + copy)", latency_limit},
                                        {"callback", "library, callback", latency_callback},
                                        {"polling", "library, polling", latency_polling}};
#if defined(Z2_BENCH_HAVE_ZMQ)
  steady.push_back({"libzmq", "libzmq PUSH/PULL", latency_zmq});
#else
  if (wanted(names, "libzmq")) std::printf("> libzmq rows skipped: not built (libzmq3-dev)\n\n");
#endif

  std::printf(
      "One-way latency, %u-byte payloads at a steady rate, one endpoint; %ld run(s) of %.0f s per "
      "row, interleaved, the first 250 ms of each left out; percentiles are medians over the "
      "runs, max the largest of all; µs. Placement: %s.\n\n",
      kPayload, runs, seconds, describe_placement(1).c_str());
  std::printf(
      "| rate msgs/s | receiver | samples | p50 | p99 | p99.9 | max | p50 × limit | "
      "p99 × limit |\n|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
  struct Row {
    std::uint32_t rate;
    std::string name;
    std::string title;
    std::vector<Summary> runs;
    Summary summary;  // medians over the runs
  };
  std::vector<Row> rows;
  // The goals further down look up the rows at 100000, so that rate has to stay in this list.
  for (const std::uint32_t rate : {10000u, 100000u}) {
    for (const SteadyReceiver& receiver : steady) {
      if (wanted(names, receiver.name))
        rows.push_back({rate, receiver.name, receiver.title, {}, {}});
    }
  }
  // Runs interleave the rows, so that a passing disturbance of the machine hits one run of a
  // row rather than all of it.
  for (long r = 0; r < runs; ++r) {
    for (Row& row : rows) {
      // The search cannot fail, as each row took its name from an entry of `steady`.
      const SteadyReceiver& receiver =
          *std::find_if(steady.begin(), steady.end(),
                        [&](const SteadyReceiver& x) { return x.name == row.name; });
      place_row(1);
      // Made afresh for each run, because start_ns is an absolute time; allocating the log already
      // uses up part of its 200 ms lead.
      const Plan plan = make_plan(row.rate, seconds);
      LatencyLog log(plan.messages);
      receiver.run(plan, log);
      // Turns the warm-up into a number of samples: 100000 × 250000000 / 1000000000 = 25000, or
      // 2500 at the lower rate. The product needs 64 bits. The cap at plan.messages keeps the
      // iterator below inside the samples of a very short run.
      const auto skip = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
          plan.messages, static_cast<std::uint64_t>(row.rate) *
                             static_cast<std::uint64_t>(kWarmupNs) / 1000000000));
      row.runs.push_back(
          summarise(std::vector<std::int64_t>(log.samples.begin() + skip, log.samples.end())));
    }
    std::fprintf(stderr, "latency: run %ld of %ld done\n", r + 1, runs);
  }
  for (Row& row : rows) {
    // Collects one field from every run, chosen by member pointer, so that each percentile gets a
    // median of its own.
    const auto over_runs = [&](double Summary::*field) {
      std::vector<double> values;
      for (const Summary& s : row.runs) values.push_back(s.*field);
      return values;
    };
    row.summary.p50 = median(over_runs(&Summary::p50));
    row.summary.p99 = median(over_runs(&Summary::p99));
    row.summary.p999 = median(over_runs(&Summary::p999));
    // The maximum is not a median, so that a single stall in one run stays visible.
    row.summary.max = max_of(over_runs(&Summary::max));
    for (const Summary& s : row.runs) row.summary.samples += s.samples;
  }
  for (const Row& row : rows) {
    // Finds the bare receiver's row at the same rate. If it was not selected, or its value is
    // zero, the ratio is shown as a dash.
    const auto limit = std::find_if(rows.begin(), rows.end(), [&](const Row& x) {
      return x.rate == row.rate && x.name == "limit";
    });
    const auto ratio = [&](double a, double Summary::*field) {
      return limit != rows.end() && limit->summary.*field > 0
                 ? fmt("%.2f", a / (limit->summary.*field))
                 : std::string("–");
    };
    const Summary& s = row.summary;
    std::printf("| %u | %s | %zu | %.1f | %.1f | %.1f | %.1f | %s | %s |\n", row.rate,
                row.title.c_str(), s.samples, s.p50, s.p99, s.p999, s.max,
                ratio(s.p50, &Summary::p50).c_str(), ratio(s.p99, &Summary::p99).c_str());
  }
  std::fflush(stdout);

  const std::string csv_path = option(argc, argv, "--csv", "");
  if (!csv_path.empty()) {
    FILE* csv = std::fopen(csv_path.c_str(), "w");
    if (csv == nullptr) die_errno("open " + csv_path);
    std::fprintf(csv, "rate,receiver,p50_us,p99_us,p999_us,max_us\n");
    for (const Row& row : rows) {
      std::fprintf(csv, "%u,%s,%.2f,%.2f,%.2f,%.2f\n", row.rate, row.name.c_str(), row.summary.p50,
                   row.summary.p99, row.summary.p999, row.summary.max);
    }
    std::fclose(csv);
  }

  // Goals at 100k msgs/s: the library within 1.3x of the bare receiver and ahead of libzmq.
  const auto find = [&](const std::string& name) -> const Summary* {
    for (const Row& row : rows) {
      if (row.rate == 100000 && row.name == name) return &row.summary;
    }
    return nullptr;
  };
  const Summary* limit = find("limit");
  const Summary* zmq = find("libzmq");
  std::printf("\n| goal at 100k msgs/s | measured | goal | met |\n|---|---:|---:|---|\n");
  for (const char* mode : {"callback", "polling"}) {
    const Summary* s = find(mode);
    if (s == nullptr) continue;
    if (limit != nullptr && limit->p50 > 0 && limit->p99 > 0) {
      // The verdict uses the unrounded values: 13.04 against 10 prints as 1.30 but is not met.
      std::printf("| %s p50 ÷ limit p50 | %.2f | ≤ 1.30 | %s |\n", mode, s->p50 / limit->p50,
                  s->p50 <= 1.3 * limit->p50 ? "yes" : "no");
      std::printf("| %s p99 ÷ limit p99 | %.2f | ≤ 1.30 | %s |\n", mode, s->p99 / limit->p99,
                  s->p99 <= 1.3 * limit->p99 ? "yes" : "no");
    }
    if (zmq != nullptr && zmq->p50 > 0 && zmq->p99 > 0) {
      std::printf("| %s p50 ÷ libzmq p50 | %.2f | < 1 | %s |\n", mode, s->p50 / zmq->p50,
                  s->p50 < zmq->p50 ? "yes" : "no");
      std::printf("| %s p99 ÷ libzmq p99 | %.2f | < 1 | %s |\n", mode, s->p99 / zmq->p99,
                  s->p99 < zmq->p99 ? "yes" : "no");
    }
  }

  // libzmq has no hand-off runner, so selecting it adds nothing to this table.
  const std::vector<HandoffReceiver> sparse = {
      {"limit", "limit (recv + parse + copy)", handoff_limit},
      {"callback", "library, callback", handoff_callback},
      {"polling", "library, polling", handoff_polling}};
  std::printf(
      "\nSparse hand-off: %u messages of %u bytes, each sent only after the previous "
      "one was delivered; µs. A lost wake-up would take about 50 ms (the delivery thread's "
      "safety wait); the limit row shows what the machine itself adds.\n\n",
      handoffs, kPayload);
  std::printf(
      "| receiver | hand-offs | p50 | p99 | p99.9 | max | over 5 ms | over 45 ms |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const HandoffReceiver& receiver : sparse) {
    if (!wanted(names, receiver.name)) continue;
    Handoff handoff(handoffs);
    place_row(1);
    // The elapsed time includes connecting and shutting down; it goes to stderr as progress and
    // not into the results.
    const std::int64_t started = now_ns();
    receiver.run(handoff);
    const double elapsed = static_cast<double>(now_ns() - started) / 1e9;
    const Summary s = summarise(handoff.samples);
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f | %zu | %zu |\n", receiver.title.c_str(),
                s.samples, s.p50, s.p99, s.p999, s.max, s.over_slow, s.over_lost);
    std::fflush(stdout);
    std::fprintf(stderr, "hand-off %s: %.1f s\n", receiver.name.c_str(), elapsed);
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace z2bench

int main(int argc, char** argv) {
  return z2bench::run(argc, argv);
}
