// SPDX-License-Identifier: Apache-2.0
// z2_soak: several clients, through the public interface only, against z2-serve servers that
// misbehave in every way they can (scripts/soak starts and flaps them) and against in-process
// servers whose numbered streams allow an exact account, while further clients are started,
// stopped, created and destroyed around them and their statistics are read all the time.
//
// At the end it prints its figures and exits 1 when a promise was broken: a message lost,
// duplicated or reordered where the policy promises none, counters that disagree, a descriptor
// or thread left behind, a token in a log line, or a stop that took too long.
//
//   z2_soak --seconds N --token-file FILE [--serve PORT:MODE]... [--seed N]
//
// MODE names what the z2-serve on PORT does (plain, close, reset, stall, oversize, trickle,
// refuse); clients pick their endpoints by mode and fall back to any server given.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "continuing_stream.hpp"
#include "fixture_server.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using zeva2::test::Bytes;
using zeva2::test::ContinuingStream;
using zeva2::test::FixtureServer;

// A stop or destroy slower than this fails the run; a hung one is caught by the watchdog.
constexpr Millis kStopLimit{5000};

// Fractional milliseconds on the steady clock, so a change of the system time during a run can't
// distort a measured stop.
double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Counting /proc/self/fd opens that directory, so the result includes the iterator's own
// descriptor. The counts before and after a run carry the same extra one, and comparing them stays
// exact.
std::size_t entries(const char* directory) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

// Returns 0 when the status file can't be read or has no VmRSS line. The figure is only reported,
// not judged.
std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips "VmRSS:". strtoull then passes over the padding and stops at the unit, so
    // "VmRSS:   1234 kB" gives 1234.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Folds from the highest byte down, so the result doesn't depend on the host's byte order: bytes
// 01 02 00 00 00 00 00 00 give 0x0201, or 513. The caller must have checked that 8 bytes are
// there.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A run-wide watch on one thing that must never happen, with the first instance described.
class Faults {
 public:
  // Called from callbacks, reader threads, workers and the main thread, hence the lock. A fault
  // that repeats fills the list up to 20 texts and after that only raises the count, so a broken
  // run can't grow it without end.
  void add(const std::string& what) {
    const std::lock_guard lock(mutex_);
    if (list_.size() < 20) list_.push_back(what);
    ++count_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<std::string> list() const {
    const std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
  // Goes on counting after the list is full. As the first fault is stored in any case, an empty
  // list still means that there was none.
  std::size_t count_ = 0;
};

// Global so that the static callbacks and the free functions can report into the same list that
// decides the exit code at the end of run.
Faults g_faults;

// Totals over all clients, raised from many threads at once. The counters are atomics and need no
// lock; the map of codes isn't, and is touched only under codes_mutex.
struct Tally {
  std::atomic<std::uint64_t> stops{0};
  std::atomic<std::uint64_t> destroys{0};
  std::atomic<double> longest_stop_ms{0};
  std::atomic<double> longest_destroy_ms{0};
  std::atomic<std::uint64_t> api_calls{0};
  std::atomic<std::uint64_t> log_lines{0};
  std::atomic<std::uint64_t> churn_runs{0};
  std::atomic<std::uint64_t> short_lives{0};
  // The three departed totals hold what short-lived clients had counted before they were
  // destroyed, since a client's statistics need its handle. run adds them to its figures at the
  // end.
  std::atomic<std::uint64_t> delivered_by_departed{0};
  std::atomic<std::uint64_t> received_by_departed{0};
  std::atomic<std::uint64_t> reconnects_by_departed{0};
  std::mutex codes_mutex;
  std::map<std::int32_t, std::uint64_t> disconnect_codes;

  // Raises the slot to value unless it is already higher. A failed exchange reloads seen, so with
  // 5 stored and 8 and 7 racing, a 7 that loses to the 8 sees 8 and gives up.
  static void raise_to(std::atomic<double>& slot, double value) {
    double seen = slot.load();
    while (value > seen && !slot.compare_exchange_weak(seen, value)) {
    }
  }
};

Tally g_tally;
// Filled once at the start of run, before any client, server or worker exists, and only read
// afterwards, which is why it has no lock.
Bytes g_token;

// Every stop and destroy goes through here: timed, bounded, and checked.
void timed_stop(z2_ezovev* handle, const char* who) {
  const auto started = Clock::now();
  const z2_ezovev_result r = z2_ezovev_stop(handle);
  const double took = ms_since(started);
  g_tally.stops.fetch_add(1);
  Tally::raise_to(g_tally.longest_stop_ms, took);
  // The result and the duration are judged separately, so one bad stop can leave two faults.
  if (r != Z2_EZOVEV_OK) g_faults.add(std::string(who) + ": stop returned " + std::to_string(r));
  if (took > static_cast<double>(kStopLimit.count())) {
    g_faults.add(std::string(who) + ": a stop took " + std::to_string(took) + " ms");
  }
}

// Runs inside the SoakClient destructor, so a failure is recorded as a fault and not thrown.
void timed_destroy(z2_ezovev* handle, const char* who) {
  const auto started = Clock::now();
  const z2_ezovev_result r = z2_ezovev_destroy(handle);
  const double took = ms_since(started);
  g_tally.destroys.fetch_add(1);
  Tally::raise_to(g_tally.longest_destroy_ms, took);
  if (r != Z2_EZOVEV_OK) {
    g_faults.add(std::string(who) + ": destroy returned " + std::to_string(r));
  }
  if (took > static_cast<double>(kStopLimit.count())) {
    g_faults.add(std::string(who) + ": a destroy took " + std::to_string(took) + " ms");
  }
}

// The check for an empty token is needed because memmem finds an empty needle in any text, which
// would turn each log line into a fault.
bool contains_token(const char* text, std::size_t length) {
  return !g_token.empty() && length >= g_token.size() &&
         ::memmem(text, length, g_token.data(), g_token.size()) != nullptr;
}

// ---- what a sink checks ---------------------------------------------------------------------

// z2-serve's synthetic payloads: u64 number from 0 on every connection, u64 monotonic send
// time, filler derived from the number. Streams of one endpoint follow each other, so send
// times never go back and a number other than the next starts a new stream only at 0.
struct SyntheticCheck {
  // Copied from the client's plan. It decides whether a skipped number counts as lost or as a gap
  // the drop policy allows.
  std::uint32_t policy = Z2_EZOVEV_QUEUE_FULL_BLOCK;
  bool started = false;
  std::uint64_t previous_seq = 0;
  std::uint64_t previous_ns = 0;
  std::uint64_t checked = 0, lost = 0, duplicated = 0, reordered = 0, corrupt = 0, streams = 0;
  std::uint64_t policy_gaps = 0;  // numbers skipped under the drop policy

  // Checks one message against the one before it. The order of the branches matters: the send time
  // is compared before the number, because a number that went back is fine in a new stream but a
  // time that went back is not.
  void add(const std::uint8_t* data, std::uint32_t length) {
    // Number and send time take 16 bytes, so anything shorter can't be read.
    if (length < 16) {
      ++corrupt;
      return;
    }
    const std::uint64_t seq = le64(data);
    const std::uint64_t ns = le64(data + 8);
    for (std::uint32_t i = 16; i < length; ++i) {
      // The filler depends on both the number and the position, cut to 8 bits: number 2 at offset
      // 16 must be 62 + 112 + 1 = 175. A corrupt message returns before previous_seq is updated,
      // so a bad 6 between 5 and 7 also shows up as one missing number.
      if (data[i] != static_cast<std::uint8_t>(seq * 31u + i * 7u + 1u)) {
        ++corrupt;
        return;
      }
    }
    ++checked;
    const bool drop = policy == Z2_EZOVEV_QUEUE_FULL_DROP;
    // Books n skipped numbers to the account that fits the policy, so that only real losses reach
    // lost.
    const auto missing = [&](std::uint64_t n) { (drop ? policy_gaps : lost) += n; };
    if (!started) {
      ++streams;
      // The first stream must begin at 0 as well: a first message numbered 3 means that 0, 1 and 2
      // are missing.
      missing(seq);
    } else if (seq == previous_seq && ns == previous_ns) {
      // A duplicate has the same number and the same send time. Number 0 twice with a later time
      // is two short streams in a row, and falls through to the last branch.
      ++duplicated;
    } else if (ns < previous_ns) {
      // The older message still becomes the previous one below. For 1, 3, 2, 4 this counts one
      // reordered and two missing, the first at 3 and the second at 4.
      ++reordered;
    } else if (seq == previous_seq + 1) {
      // the same stream
    } else if (seq > previous_seq + 1) {
      // 4 followed by 7 skips 5 and 6, so 7 - 4 - 1 = 2. A new stream whose first surviving number
      // is above the old one also lands here: 3 followed by 9 counts 5 although 0 to 8 are
      // missing, so under the drop policy the gaps are a lower bound.
      missing(seq - previous_seq - 1);
    } else {
      ++streams;  // a later connection, which must begin at 0 unless frames were dropped
      missing(seq);
    }
    started = true;
    previous_seq = seq;
    previous_ns = ns;
  }
};

// What one endpoint's messages are checked with. The fields of synthetic are plain and may be read
// only once the client is stopped and its readers are joined. exact is different: its in-order
// count is also asked for while messages still arrive.
struct Sink {
  // Synthetic is for z2-serve, Exact for the numbered streams of ExactServer, and Silent for a
  // port from which no message may come.
  enum Kind { Synthetic, Exact, Silent } kind = Silent;
  std::uint32_t id = 0;
  std::string server;  // mode of the server, for the report
  SyntheticCheck synthetic;
  ContinuingStream::Checker exact;
  // Counts each message handed over, corrupt ones too, because audit compares it with the
  // library's own delivered count.
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::uint64_t> unexpected{0};  // messages where none may come

  void add(const std::uint8_t* data, std::uint32_t length) {
    // Relaxed order is enough, since the counter publishes no other data. It is raised before the
    // checks so that consumed, called next on the same thread, sees this message included.
    seen.fetch_add(1, std::memory_order_relaxed);
    switch (kind) {
      case Synthetic:
        synthetic.add(data, length);
        break;
      case Exact:
        exact.add(data, length);
        break;
      case Silent:
        unexpected.fetch_add(1);
        break;
    }
  }
};

// ---- clients --------------------------------------------------------------------------------

struct EndpointPlan {
  std::uint16_t port;
  Sink::Kind kind;
  // The mode label that appears in fault texts. It names the server really used, also when port_of
  // fell back to another one.
  std::string server;
};

struct ClientPlan {
  std::string name;
  std::uint32_t policy;
  // True means no message callback: reader threads fetch the messages with z2_ezovev_read instead.
  bool polling;
  std::uint32_t capacity;
  std::uint32_t slow_every;  // the consumer pauses 2 ms every this many messages; 0 never
  std::vector<EndpointPlan> endpoints;
};

class SoakClient {
 public:
  // Endpoint i gets the id first_id + i, so callers must keep the first ids of their clients far
  // enough apart. The sinks are built before the handle is created, so a callback finds them
  // complete.
  explicit SoakClient(ClientPlan plan, std::uint32_t first_id) : plan_(std::move(plan)) {
    for (std::size_t i = 0; i < plan_.endpoints.size(); ++i) {
      // A Sink holds atomics and can't be moved, so each lives on the heap and keeps its address
      // while the vector grows.
      auto sink = std::make_unique<Sink>();
      sink->kind = plan_.endpoints[i].kind;
      sink->id = first_id + static_cast<std::uint32_t>(i);
      sink->server = plan_.endpoints[i].server;
      sink->synthetic.policy = plan_.policy;
      sinks_.push_back(std::move(sink));
    }
    // Sized up front, so the pointer given to the config below isn't invalidated by growth.
    std::vector<z2_ezovev_endpoint_config> records(plan_.endpoints.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      z2_ezovev_endpoint_config_init(&records[i]);
      records[i].client_id = sinks_[i]->id;
      records[i].host = "127.0.0.1";
      records[i].port = plan_.endpoints[i].port;
      records[i].token = g_token.data();
      records[i].token_length = static_cast<std::uint32_t>(g_token.size());
    }
    z2_ezovev_config config;
    z2_ezovev_config_init(&config);
    config.endpoints = records.data();
    config.endpoint_count = static_cast<std::uint32_t>(records.size());
    config.queue_capacity_messages = plan_.capacity;
    config.queue_full_policy = plan_.policy;
    config.receive_chunk_bytes = 16384;
    // Short timeouts and delays of at most 400 ms let even a run of a minute hold many reconnects
    // per endpoint.
    config.connect_timeout_ms = 200;
    config.poll_interval_ms = 20;
    config.reconnect_initial_delay_ms = 10;
    config.reconnect_max_delay_ms = 400;
    config.stable_connection_ms = 1000;
    // Exactly one way of delivery is chosen here, and start creates reader threads on the same
    // condition.
    config.message_callback = plan_.polling ? nullptr : &SoakClient::on_message;
    config.log_callback = &SoakClient::on_log;
    config.state_callback = &SoakClient::on_state;
    // The callbacks cast this pointer back, so the object must stay at its address. Deleting the
    // copy operations also rules out moves, and the clients are held by unique_ptr.
    config.user_data = this;
    const z2_ezovev_result r = z2_ezovev_create(&config, &handle_);
    if (r != Z2_EZOVEV_OK) {
      throw std::runtime_error(plan_.name + ": create failed: " + z2_ezovev_result_string(r));
    }
  }
  // The body runs before the members are destroyed, so the sinks still exist for callbacks that
  // arrive during the destroy. A polling client that was started must have had end_readers called
  // first, because destroying a joinable std::thread ends the process.
  ~SoakClient() {
    if (handle_ != nullptr) timed_destroy(handle_, plan_.name.c_str());
  }
  SoakClient(const SoakClient&) = delete;
  SoakClient& operator=(const SoakClient&) = delete;

  z2_ezovev* handle() const { return handle_; }
  const ClientPlan& plan() const { return plan_; }
  Sink& sink(std::size_t i) { return *sinks_[i]; }
  std::size_t size() const { return sinks_.size(); }

  // May be called again after a stop. INVALID_STATE is accepted, any other failure is a fault.
  void start() {
    const z2_ezovev_result r = z2_ezovev_start(handle_);
    if (r != Z2_EZOVEV_OK && r != Z2_EZOVEV_INVALID_STATE) {
      g_faults.add(plan_.name + ": start returned " + std::to_string(r));
    }
    // Readers are created on the first start only. They outlast a stop, waiting in read_main, and
    // serve the next start too.
    if (!plan_.polling || !readers_.empty()) return;
    // Must be set before the threads exist: a reader that met STOPPED with the flag still false
    // would leave for good.
    reading_ = true;
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      readers_.emplace_back([this, i] { read_main(*sinks_[i]); });
    }
  }
  void stop() { timed_stop(handle_, plan_.name.c_str()); }
  // Readers end once told to and the ring is empty while stopped.
  void end_readers() {
    // Readers look at this flag only after a read returned STOPPED, so the client must be stopped
    // before this call. With a running client the join would keep waiting.
    reading_ = false;
    for (std::thread& t : readers_) t.join();
    readers_.clear();
  }

  // A failure is recorded and the freshly initialised record is returned, so callers need no error
  // path of their own.
  z2_ezovev_stats stats(std::uint32_t id) const {
    z2_ezovev_stats s;
    z2_ezovev_stats_init(&s);
    if (z2_ezovev_get_stats(handle_, id, &s) != Z2_EZOVEV_OK) {
      g_faults.add(plan_.name + ": get_stats failed for " + std::to_string(id));
    }
    return s;
  }

 private:
  // Runs on callback threads without a lock, which holds because sinks_ isn't changed after the
  // constructor.
  Sink* find(std::uint32_t id) {
    for (auto& s : sinks_) {
      if (s->id == id) return s.get();
    }
    return nullptr;
  }
  void consumed(Sink& sink) {
    // Pauses on the thread that delivers, so the endpoint's queue can fill behind it: with
    // slow_every 500 this happens at messages 500, 1000 and so on. Testing for 0 first avoids a
    // modulo by zero.
    if (plan_.slow_every != 0 && sink.seen.load() % plan_.slow_every == 0) {
      std::this_thread::sleep_for(Millis{2});  // a slow consumer, on purpose
    }
  }
  static void on_message(void* user, std::uint32_t id, const std::uint8_t* data,
                         std::uint32_t length) {
    auto* self = static_cast<SoakClient*>(user);
    Sink* sink = self->find(id);
    // An id outside the plan means that the library mixed up endpoints, so it is a fault and no
    // sink counts it.
    if (sink == nullptr) {
      g_faults.add(self->plan_.name + ": message for unknown id " + std::to_string(id));
      return;
    }
    sink->add(data, length);
    self->consumed(*sink);
  }
  static void on_log(void* user, std::uint32_t id, std::uint32_t, const char* text) {
    g_tally.log_lines.fetch_add(1, std::memory_order_relaxed);
    if (contains_token(text, std::strlen(text))) {
      // The fault names the client and the endpoint but leaves out the line itself, which would
      // print the token.
      g_faults.add(static_cast<SoakClient*>(user)->plan_.name + ": the token in a log line of " +
                   std::to_string(id));
    }
  }
  static void on_state(void*, std::uint32_t, std::uint32_t state, std::int32_t code) {
    if (state != Z2_EZOVEV_STATE_DISCONNECTED) return;
    // Callbacks of different clients can arrive at the same time and share this map.
    const std::lock_guard lock(g_tally.codes_mutex);
    ++g_tally.disconnect_codes[code];
  }
  // The body of one reader thread, which serves a single endpoint. The buffer has the maximum
  // payload size, so no message is too long for it.
  void read_main(Sink& sink) {
    std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
    for (;;) {
      std::uint32_t length = 0;
      // Waits up to 50 ms. A timeout matches none of the endings below and simply goes round
      // again.
      const z2_ezovev_result r =
          z2_ezovev_read(handle_, sink.id, buffer, sizeof buffer, &length, 50);
      if (r == Z2_EZOVEV_OK) {
        sink.add(buffer, length);
        consumed(sink);
      } else if (r == Z2_EZOVEV_STOPPED) {
        // The only regular way out. A stop alone doesn't end the reader, since the client may be
        // started again.
        if (!reading_) return;
        std::this_thread::sleep_for(Millis{5});  // not running: poll again shortly
      } else if (r != Z2_EZOVEV_TIMEOUT) {
        g_faults.add(plan_.name + ": read returned " + std::to_string(r));
        return;
      }
    }
  }

  ClientPlan plan_;
  // In the order of plan_.endpoints. run relies on this when it takes sink 0 of an exact client as
  // its exact stream.
  std::vector<std::unique_ptr<Sink>> sinks_;
  z2_ezovev* handle_ = nullptr;
  // Written by the thread that controls the client and read by the readers, hence atomic.
  std::atomic<bool> reading_{false};
  std::vector<std::thread> readers_;
};

// ---- in-process servers with an exact account ----------------------------------------------

class ExactServer {
 public:
  // g_token must be loaded by now, since options takes its length. The delivered function is the
  // stream's way to ask how far its client has come.
  ExactServer(std::uint64_t seed, std::function<std::uint64_t()> delivered)
      : port_(zeva2::test::pick_fixed_port(seed)), stream_(options(seed, std::move(delivered))) {
    open();
  }
  std::uint16_t port() const { return port_; }
  ContinuingStream& stream() { return stream_; }
  std::uint64_t restarts() const { return restarts_.load(); }

  // Down for a moment, then back on the same port.
  void restart(Millis down) {
    // Only the listener goes. stream_ stays and carries the numbering and the account over the
    // restart, and port_ is fixed, so the client's endpoint remains valid.
    server_.reset();
    std::this_thread::sleep_for(down);  // the downtime is the fault: connects are refused
    open();
    restarts_.fetch_add(1);
  }

 private:
  static ContinuingStream::Options options(std::uint64_t seed,
                                           std::function<std::uint64_t()> delivered) {
    ContinuingStream::Options o;
    o.seed = seed;
    o.token_length = g_token.size();
    // In effect no limit: the stream goes on cutting connections until run calls hold_from_now.
    o.cuts = SIZE_MAX;
    o.max_frames_per_cut = 200;
    o.delivered = std::move(delivered);
    return o;
  }
  // The port may not be free again at once, so a failed bind is retried every 10 ms. After 101
  // tries, about a second of waiting, the exception is passed on.
  void open() {
    for (int attempt = 0;; ++attempt) {
      try {
        server_ = std::make_unique<FixtureServer>(stream_.handler(), port_);
        return;
      } catch (const std::system_error&) {
        if (attempt == 100) throw;
        std::this_thread::sleep_for(Millis{10});
      }
    }
  }

  // The order of the members matters. port_ is needed first, and server_ is destroyed before
  // stream_, whose handler it runs.
  const std::uint16_t port_;
  ContinuingStream stream_;
  std::unique_ptr<FixtureServer> server_;
  std::atomic<std::uint64_t> restarts_{0};
};

// ---- the run --------------------------------------------------------------------------------

struct Options {
  double seconds = 60;
  std::string token_file;
  // One port per mode; a second --serve with the same mode replaces the first.
  std::map<std::string, std::uint16_t> serve;  // mode -> port
  std::uint64_t seed = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  // The default differs from run to run. The figures print it, so that the same random choices can
  // be made again with --seed, though not the same thread timing.
  o.seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on through the reference, so the loop doesn't take the value for the next argument.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--seconds") {
      o.seconds = std::stod(value());
    } else if (arg == "--token-file") {
      o.token_file = value();
    } else if (arg == "--seed") {
      o.seed = std::stoull(value());
    } else if (arg == "--serve") {
      const std::string v = value();
      const auto colon = v.find(':');
      if (colon == std::string::npos) throw std::runtime_error("--serve wants PORT:MODE");
      // Splits at the first colon: "9001:close" stores port 9001 under "close". Text that isn't a
      // number makes stoul throw, which main reports with exit code 2.
      o.serve[v.substr(colon + 1)] = static_cast<std::uint16_t>(std::stoul(v.substr(0, colon)));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  if (o.token_file.empty()) throw std::runtime_error("--token-file is required");
  // port_of depends on this, because it falls back to the first entry of the map.
  if (o.serve.empty()) throw std::runtime_error("at least one --serve PORT:MODE is required");
  return o;
}

// Pacing that ends early when the run ends.
class Pacer {
 public:
  // True when the whole time passed, false once the run is ending, so it can serve as a loop
  // condition. A quit that came before the call returns false at once.
  bool wait(Millis duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return quit_; });
  }
  void quit() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the lock, so a waiter that has just tested the flag can't miss the notification
      // before it blocks.
      quit_ = true;
    }
    changed_.notify_all();
  }
  bool quitting() {
    const std::lock_guard lock(mutex_);
    return quit_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
};

// The highest values seen at the sampling moments. A spike between two samples goes unnoticed.
struct Peaks {
  std::atomic<std::size_t> rss_kib{0};
  std::atomic<std::size_t> fds{0};
  std::atomic<std::size_t> threads{0};
  void sample() {
    // The same raise loop as Tally::raise_to, needed because the slots are atomics without a
    // maximum operation.
    const auto raise = [](std::atomic<std::size_t>& slot, std::size_t v) {
      std::size_t seen = slot.load();
      while (v > seen && !slot.compare_exchange_weak(seen, v)) {
      }
    };
    raise(rss_kib, resident_kib());
    raise(fds, entries("/proc/self/fd"));
    raise(threads, entries("/proc/self/task"));
  }
};

// Checks one endpoint of a client that is stopped, returning its delivered count.
std::uint64_t audit(SoakClient& client, Sink& sink, bool restarted) {
  const z2_ezovev_stats s = client.stats(sink.id);
  const std::string who =
      client.plan().name + "/" + std::to_string(sink.id) + " (" + sink.server + ")";
  // Records and goes on, so one audit can report several broken rules.
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) g_faults.add(who + ": " + what);
  };
  const std::uint32_t policy = client.plan().policy;
  // Under the block policy a full queue only makes the sender wait, so its events aren't drops.
  // Under the other two policies each event stands for one dropped message.
  const std::uint64_t policy_drops = policy == Z2_EZOVEV_QUEUE_FULL_BLOCK ? 0 : s.queue_full_events;
  expect(s.connected == 0, "still connected after the stop");
  // The first attempt isn't a reconnect: 7 attempts go with 6 reconnects. The test for 0 keeps the
  // unsigned subtraction from wrapping.
  expect(s.connect_attempts == 0 || s.reconnect_attempts == s.connect_attempts - 1,
         "reconnects " + std::to_string(s.reconnect_attempts) + " with " +
             std::to_string(s.connect_attempts) + " attempts");
  expect(s.messages_dropped >= policy_drops, "fewer drops than queue-full events");
  // What was discarded for a reason other than the policy: 12 dropped with 10 queue-full events
  // leaves 2. The min keeps this at 0 rather than a huge number when the check above has failed.
  const std::uint64_t leftovers = s.messages_dropped - std::min(s.messages_dropped, policy_drops);
  // Each enqueued message must end in one of three places. For example, 100 enqueued may be 98
  // delivered, 2 discarded and none still queued.
  expect(s.messages_enqueued == s.messages_delivered + leftovers + s.queue_depth,
         "enqueued " + std::to_string(s.messages_enqueued) + " != delivered " +
             std::to_string(s.messages_delivered) + " + discarded " + std::to_string(leftovers) +
             " + queued " + std::to_string(s.queue_depth));
  // Only the churn client, which is stopped and started again, may lose queued messages this way.
  expect(restarted || leftovers == 0, "messages discarded without a restart");
  // Under the drop policy a message that met a full queue counts as received but not as enqueued.
  // Under the other two policies both counters must be equal.
  if (policy == Z2_EZOVEV_QUEUE_FULL_DROP) {
    expect(s.messages_received == s.messages_enqueued + s.queue_full_events,
           "received != enqueued + dropped by policy");
  } else {
    expect(s.messages_received == s.messages_enqueued, "received != enqueued");
  }
  // Compares the library's count with the application's own, which is why the readers must be
  // joined before.
  expect(sink.seen.load() == s.messages_delivered, "the application saw " +
                                                       std::to_string(sink.seen.load()) + " of " +
                                                       std::to_string(s.messages_delivered));
  expect(sink.unexpected.load() == 0, "messages from a server that sends none");
  if (sink.kind == Sink::Synthetic) {
    const SyntheticCheck& c = sink.synthetic;
    expect(c.duplicated == 0 && c.reordered == 0 && c.corrupt == 0,
           "duplicated " + std::to_string(c.duplicated) + ", reordered " +
               std::to_string(c.reordered) + ", corrupt " + std::to_string(c.corrupt));
    if (policy != Z2_EZOVEV_QUEUE_FULL_DROP) {
      expect(c.lost == 0, "lost " + std::to_string(c.lost) + " inside streams");
    } else {
      // Not an equality: numbers dropped at the end of a stream leave no visible gap, so fewer can
      // be missing than were dropped.
      expect(c.policy_gaps <= s.messages_dropped, "more numbers missing than dropped");
    }
  }
  if (sink.kind == Sink::Exact) {
    const ContinuingStream::Checker& c = sink.exact;
    expect(c.clean(), "lost " + std::to_string(c.lost()) + ", duplicated " +
                          std::to_string(c.duplicated()) + ", corrupt " +
                          std::to_string(c.corrupt()));
  }
  return s.messages_delivered;
}

// Totals for the report, with the checks split by policy because each policy promises something
// different.
struct Figures {
  std::uint64_t delivered = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t received = 0;
  std::uint64_t dropped_by_policy = 0;
  std::uint64_t queue_full_events = 0;
  std::uint64_t protocol_errors = 0;
  std::uint64_t receive_errors = 0;
  std::uint64_t block_lost = 0, block_duplicated = 0, block_reordered = 0;
  std::uint64_t disconnect_lost = 0, disconnect_duplicated = 0, disconnect_reordered = 0;
  std::uint64_t drop_duplicated = 0, drop_reordered = 0, drop_gaps = 0;
  std::uint64_t exact_completed = 0, exact_delivered = 0;
  std::uint64_t streams = 0;
};

// Only sums; judging is left to audit. Like audit it needs a stopped client, since it reads the
// plain fields of the checks.
void add_figures(Figures& f, SoakClient& client, Sink& sink) {
  const z2_ezovev_stats s = client.stats(sink.id);
  const std::uint32_t policy = client.plan().policy;
  f.delivered += s.messages_delivered;
  f.received += s.messages_received;
  f.reconnects += s.reconnect_attempts;
  f.queue_full_events += s.queue_full_events;
  f.protocol_errors += s.protocol_errors;
  f.receive_errors += s.receive_errors;
  // The same rule as policy_drops in audit, and the two must stay in step.
  if (policy != Z2_EZOVEV_QUEUE_FULL_BLOCK) f.dropped_by_policy += s.queue_full_events;
  if (sink.kind == Sink::Synthetic) {
    const SyntheticCheck& c = sink.synthetic;
    f.streams += c.streams;
    if (policy == Z2_EZOVEV_QUEUE_FULL_BLOCK) {
      f.block_lost += c.lost;
      f.block_duplicated += c.duplicated;
      f.block_reordered += c.reordered;
    } else if (policy == Z2_EZOVEV_QUEUE_FULL_DISCONNECT) {
      f.disconnect_lost += c.lost;
      f.disconnect_duplicated += c.duplicated;
      f.disconnect_reordered += c.reordered;
    } else {
      f.drop_duplicated += c.duplicated;
      f.drop_reordered += c.reordered;
      // SyntheticCheck books the gaps of this policy under policy_gaps, so there is no lost figure
      // to add here.
      f.drop_gaps += c.policy_gaps;
    }
  }
  if (sink.kind == Sink::Exact) {
    // Both exact clients use the block policy, so their losses belong to its figures.
    f.block_lost += sink.exact.lost();
    f.block_duplicated += sink.exact.duplicated();
    f.exact_delivered += sink.exact.delivered_in_order();
  }
}

int run(const Options& options) {
  {
    std::ifstream in(options.token_file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the token file");
    // Read byte for byte without skipping white space, so a newline at the end of the file becomes
    // part of the token.
    g_token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Without a server of the wanted mode this takes the first in the map's alphabetical order. With
  // only 9001:plain given, "reset" yields port 9001 and the label "plain".
  const auto port_of = [&](const std::string& mode) -> EndpointPlan {
    const auto it = options.serve.find(mode);
    if (it != options.serve.end()) return {it->second, Sink::Synthetic, mode};
    return {options.serve.begin()->second, Sink::Synthetic, options.serve.begin()->first};
  };

  // A hung stop must not hang the soak: the whole run has a hard limit. Started first, so
  // that the thread counts before and after both include it.
  const double limit_s = options.seconds * 2 + 180;
  // Copies the limit because the thread is detached and not tied to the life of run. A run of 60 s
  // gets 300 s. _Exit ends the process without destructors, which could themselves wait for the
  // hung thread.
  std::thread([limit_s] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit_s));
    std::fprintf(stderr, "z2_soak: still running after %.0f s; something hung\n", limit_s);
    std::_Exit(1);
  }).detach();

  // Taken before any server, client or worker exists; the final counts must come back to exactly
  // these.
  const std::size_t fds_before = entries("/proc/self/fd");
  const std::size_t threads_before = entries("/proc/self/task");
  const std::size_t rss_before = resident_kib();
  Peaks peaks;
  peaks.sample();
  const auto started = Clock::now();
  // Draws one seed for each part that makes random choices. All draws happen on this thread in the
  // order of the code, so adding one in between changes the behaviour of those after it for a
  // given --seed.
  std::mt19937_64 seeds(options.seed);

  // Servers of our own: two with an exact account, and one that never answers.
  std::optional<FixtureServer> unanswered;
  std::optional<zeva2::test::RefusingPort> refusing;
  refusing.emplace();
  if (FixtureServer::never_accept_supported()) unanswered.emplace(FixtureServer::never_accept);
  // Where a port that never accepts can't be had, one that refuses takes its place. Neither
  // delivers a message, so the Silent check holds for both.
  const EndpointPlan silent{unanswered ? unanswered->port() : refusing->port(), Sink::Silent,
                            unanswered ? "never-accept" : "refusing"};

  std::vector<std::unique_ptr<SoakClient>> steady;
  std::unique_ptr<ExactServer> exact_servers[2];
  // Atomic because server threads read these through the delivered function while this thread sets
  // and later clears them.
  std::atomic<SoakClient*> exact_clients[2] = {nullptr, nullptr};
  {
    std::uint32_t next_id = 1;
    const auto add = [&](ClientPlan plan) {
      steady.push_back(std::make_unique<SoakClient>(std::move(plan), next_id));
      // Leaves ten ids per client, of which three are used: 1 to 3, 11 to 13, up to 41 to 43. The
      // churn client has 900 to 902 and the short-lived ones begin at 5000, so fault texts stay
      // unambiguous.
      next_id += 10;
      return steady.back().get();
    };
    add({"block",
         Z2_EZOVEV_QUEUE_FULL_BLOCK,
         false,
         64,
         500,
         {port_of("plain"), port_of("close"), port_of("trickle")}});
    add({"drop",
         Z2_EZOVEV_QUEUE_FULL_DROP,
         false,
         64,
         200,
         {port_of("reset"), port_of("stall"), port_of("close")}});
    add({"disconnect",
         Z2_EZOVEV_QUEUE_FULL_DISCONNECT,
         true,
         64,
         300,
         {port_of("oversize"), port_of("refuse"), port_of("close")}});
    for (int i = 0; i < 2; ++i) {
      // The exact servers need their client's checker, and the client needs their port.
      auto server = std::make_unique<ExactServer>(seeds(), [i, &exact_clients]() -> std::uint64_t {
        // Null until the client below has been created, and again during the teardown. The stream
        // is then told that nothing was delivered.
        SoakClient* client = exact_clients[i].load();
        return client != nullptr ? client->sink(0).exact.delivered_in_order() : 0;
      });
      const EndpointPlan exact{server->port(), Sink::Exact, "exact"};
      // The exact endpoint must come first, as its checker is looked up as sink 0. One client
      // takes callbacks and pauses every 97 messages, the other polls without pauses; a capacity
      // of 4 makes both queues fill easily.
      exact_clients[i] = add({i == 0 ? "exact-callback" : "exact-polling",
                              Z2_EZOVEV_QUEUE_FULL_BLOCK,
                              i == 1,
                              4,
                              i == 0 ? 97u : 0u,
                              {exact, port_of(i == 0 ? "plain" : "close"), silent}});
      exact_servers[i] = std::move(server);
    }
  }
  // Kept apart from the steady clients because a worker starts and stops it, and its audit has to
  // allow for messages discarded by that.
  auto churn_owner = std::make_unique<SoakClient>(
      ClientPlan{"churn",
                 Z2_EZOVEV_QUEUE_FULL_DISCONNECT,
                 false,
                 32,
                 0,
                 {port_of("reset"), port_of("oversize"), port_of("trickle")}},
      900);
  SoakClient& churn = *churn_owner;
  // Starts only once all clients exist, so the exact servers already find their clients' checkers.
  for (auto& c : steady) c->start();

  Pacer pacer;
  std::vector<std::thread> workers;
  workers.emplace_back([&] {  // samples resources
    while (pacer.wait(Millis{250})) peaks.sample();
  });
  for (int i = 0; i < 2; ++i) {
    // i is copied, as the loop variable is gone or changed by the time the thread reads it. The
    // seed is drawn here on the creating thread and not inside the worker.
    workers.emplace_back([&, i, seed = seeds()] {  // the exact servers restart now and then
      std::mt19937_64 random(seed);
      // A pause of 1500 to 4499 ms between restarts, each with 20 to 319 ms of downtime.
      while (pacer.wait(Millis{1500 + random() % 3000})) {
        exact_servers[i]->restart(Millis{20 + random() % 300});
      }
    });
  }
  // Runs of 20 to 419 ms with gaps of up to 49 ms. The loop ends only at its head, so each start
  // is followed by its stop.
  workers.emplace_back([&, seed = seeds()] {  // the churn client starts and stops
    std::mt19937_64 random(seed);
    while (!pacer.quitting()) {
      churn.start();
      g_tally.churn_runs.fetch_add(1);
      pacer.wait(Millis{20 + random() % 400});
      churn.stop();
      pacer.wait(Millis{random() % 50});
    }
  });
  // Races the starts and stops of the worker above on purpose: these calls must succeed in
  // whatever state the client is.
  workers.emplace_back([&] {  // statistics and last error of the churn client, all the time
    char text[512];
    while (!pacer.quitting()) {
      for (std::size_t i = 0; i < churn.size(); ++i) {
        z2_ezovev_stats s;
        z2_ezovev_stats_init(&s);
        // The returned id is compared too, so that statistics of another endpoint don't pass as a
        // success.
        if (z2_ezovev_get_stats(churn.handle(), churn.sink(i).id, &s) != Z2_EZOVEV_OK ||
            s.client_id != churn.sink(i).id) {
          g_faults.add("churn: get_stats failed while running");
        }
      }
      // No buffer at all, one that is likely to cut the text, and a roomy one. The call must
      // return a length other than 0 for each, while only the roomy one is searched for the token.
      for (const std::uint32_t size : {0u, 9u, 512u}) {
        const std::uint32_t n =
            z2_ezovev_copy_last_error(churn.handle(), size ? text : nullptr, size);
        if (n == 0) g_faults.add("churn: copy_last_error returned 0");
        if (size == 512 && contains_token(text, std::strlen(text))) {
          g_faults.add("churn: the token in the last error");
        }
      }
      g_tally.api_calls.fetch_add(churn.size() + 3, std::memory_order_relaxed);
      std::this_thread::sleep_for(Millis{1});
    }
  });
  workers.emplace_back([&, seed = seeds()] {  // clients that live briefly and are destroyed
    std::mt19937_64 random(seed);
    const std::vector<std::string> modes = {"plain",    "close",   "reset", "stall",
                                            "oversize", "trickle", "refuse"};
    std::uint32_t next_id = 5000;
    while (!pacer.quitting()) {
      // The braces evaluate the random calls from left to right, which keeps the plan repeatable
      // for a given seed.
      ClientPlan plan{
          "short-lived", static_cast<std::uint32_t>(random() % 3), random() % 2 == 0, 128, 0, {}};
      const std::size_t n = 1 + random() % 3;
      // The 7 must match the number of modes above.
      for (std::size_t i = 0; i < n; ++i) plan.endpoints.push_back(port_of(modes[random() % 7]));
      if (random() % 4 == 0) plan.endpoints.back() = silent;
      auto client = std::make_unique<SoakClient>(std::move(plan), next_id);
      next_id += 10;
      // One client in five is destroyed without having been started.
      const bool start = random() % 5 != 0;
      if (start) {
        client->start();
        pacer.wait(Millis{5 + random() % 300});
        if (random() % 2 == 0) client->stop();
      }
      // Read before the destroy, as the handle is needed. A client that wasn't stopped is still
      // counting, so its share of the totals is a snapshot.
      for (std::size_t i = 0; i < client->size(); ++i) {
        const z2_ezovev_stats s = client->stats(client->sink(i).id);
        g_tally.delivered_by_departed.fetch_add(s.messages_delivered);
        g_tally.received_by_departed.fetch_add(s.messages_received);
        g_tally.reconnects_by_departed.fetch_add(s.reconnect_attempts);
      }
      // Readers must be joined before the client goes, and they leave only after a stop. The
      // client may already have been stopped above, and a second stop has to succeed as well.
      if (start && client->plan().polling) {
        client->stop();
        client->end_readers();
      }
      client.reset();  // destroys, running or not
      g_tally.short_lives.fetch_add(1);
    }
  });

  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
  // The time counts from before the clients were created, so setting them up is part of the
  // requested seconds.
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    std::this_thread::sleep_for(std::min(left, Millis{1000}));
  }
  pacer.quit();
  // From here on only this thread touches the churn client and the exact servers.
  for (std::thread& t : workers) t.join();
  // Its worker has already stopped it, so this also checks that stopping a stopped client returns
  // OK.
  churn.stop();

  // The exact streams stop cutting; their clients must then catch up with every completed frame.
  for (int i = 0; i < 2; ++i) exact_servers[i]->stream().hold_from_now();
  // Waits up to a minute per stream. Equal counts alone could be a passing moment in a stream that
  // is still cutting, so at least one held connection is required too.
  for (int i = 0; i < 2; ++i) {
    ContinuingStream& stream = exact_servers[i]->stream();
    const auto until = Clock::now() + Millis{60000};
    while (Clock::now() < until &&
           !(stream.held() >= 1 &&
             exact_clients[i].load()->sink(0).exact.delivered_in_order() == stream.completed())) {
      std::this_thread::sleep_for(Millis{10});
    }
    if (exact_clients[i].load()->sink(0).exact.delivered_in_order() != stream.completed()) {
      g_faults.add(exact_clients[i].load()->plan().name + ": delivered " +
                   std::to_string(exact_clients[i].load()->sink(0).exact.delivered_in_order()) +
                   " of " + std::to_string(stream.completed()) + " completed frames");
    }
  }
  // All stops come before the readers are ended, as end_readers requires, and both come before the
  // audits read the plain counters.
  for (auto& c : steady) c->stop();
  for (auto& c : steady) c->end_readers();
  peaks.sample();

  Figures f;
  for (auto& c : steady) {
    for (std::size_t i = 0; i < c->size(); ++i) {
      audit(*c, c->sink(i), false);
      add_figures(f, *c, c->sink(i));
    }
  }
  for (std::size_t i = 0; i < churn.size(); ++i) {
    // True because the stops of the churn client may discard what was still queued.
    audit(churn, churn.sink(i), true);
    add_figures(f, churn, churn.sink(i));
  }
  std::uint64_t exact_cuts = 0;
  std::uint64_t exact_restarts = 0;
  // Indexed in the order of kAllCuts. The report below names the four kinds by position, so both
  // orders must agree.
  std::uint64_t cut_kinds[4] = {};
  for (int i = 0; i < 2; ++i) {
    ContinuingStream& stream = exact_servers[i]->stream();
    f.exact_completed += stream.completed();
    exact_cuts += stream.cuts_done();
    exact_restarts += exact_servers[i]->restarts();
    for (std::size_t k = 0; k < 4; ++k)
      cut_kinds[k] += stream.cuts_of(ContinuingStream::kAllCuts[k]);
  }
  // Compares the totals of both streams again after the stops, so a change since the catch-up is
  // also found.
  if (f.exact_delivered != f.exact_completed) {
    g_faults.add("exact streams: delivered " + std::to_string(f.exact_delivered) + " of " +
                 std::to_string(f.exact_completed));
  }

  // Memory while all steady clients still exist, as a contrast to the value after the teardown.
  const std::size_t rss_running = resident_kib();
  std::map<std::int32_t, std::uint64_t> codes;
  {
    const std::lock_guard lock(g_tally.codes_mutex);
    codes = g_tally.disconnect_codes;
  }
  // Only these three totals include the short-lived clients; the other figures cover the steady
  // ones and the churn client.
  f.delivered += g_tally.delivered_by_departed.load();
  f.received += g_tally.received_by_departed.load();
  f.reconnects += g_tally.reconnects_by_departed.load();

  // Every client and server goes; then nothing of the library may be left behind.
  exact_clients[0] = nullptr;
  // Cleared before the clients are freed, so a server thread that asks for the delivered count
  // gets 0 rather than a dangling pointer.
  exact_clients[1] = nullptr;
  for (auto& server : exact_servers) server.reset();
  steady.clear();
  churn_owner.reset();
  unanswered.reset();
  refusing.reset();
  // Includes the catch-up and the teardown, so it is longer than the --seconds given.
  const double elapsed_s = ms_since(started) / 1000;
  const auto settled = [&] {
    return entries("/proc/self/fd") == fds_before && entries("/proc/self/task") == threads_before;
  };
  // Threads of the fixture servers end on their own time; give them a moment.
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(Millis{10});
  // Counted anew after waiting up to five seconds, so a fault shows the final numbers.
  const std::size_t fds_after = entries("/proc/self/fd");
  const std::size_t threads_after = entries("/proc/self/task");
  const std::size_t rss_after = resident_kib();
  if (fds_after != fds_before) {
    g_faults.add("descriptors: " + std::to_string(fds_before) + " before, " +
                 std::to_string(fds_after) + " after");
  }
  if (threads_after != threads_before) {
    g_faults.add("threads: " + std::to_string(threads_before) + " before, " +
                 std::to_string(threads_after) + " after");
  }

  // Builds text such as "-3: 12, 0: 4", in ascending order of the codes because the map is sorted.
  std::uint64_t disconnects = 0;
  std::string by_code;
  for (const auto& [code, n] : codes) {
    disconnects += n;
    by_code += (by_code.empty() ? "" : ", ") + std::to_string(code) + ": " + std::to_string(n);
  }
  const auto line = [](const char* name, const std::string& value) {
    std::printf("%-34s %s\n", name, value.c_str());
  };
  const auto num = [](std::uint64_t v) { return std::to_string(v); };
  char text[128];
  std::printf("== z2_soak figures (seed %llu) ==\n", static_cast<unsigned long long>(options.seed));
  std::snprintf(text, sizeof text, "%.1f", elapsed_s);
  line("run time, s", text);
  // The 5 and the 1 are fixed text and must follow any change to the clients created above.
  line("clients (steady, churn, short-lived)", "5, 1, " + num(g_tally.short_lives.load()));
  line("messages delivered", num(f.delivered));
  line("messages received (frames)", num(f.received));
  line("reconnects", num(f.reconnects));
  line("disconnects by code", num(disconnects) + " (" + by_code + ")");
  line("protocol errors / receive errors", num(f.protocol_errors) + " / " + num(f.receive_errors));
  line("queue-full events", num(f.queue_full_events));
  line("dropped by policy (drop, disconnect)", num(f.dropped_by_policy));
  // Faults made by our own servers only. What z2-serve does isn't known here and isn't counted.
  line("faults injected in process", num(exact_cuts + exact_restarts) + " (" + num(exact_cuts) +
                                         " cuts: " + num(cut_kinds[0]) + " at a boundary, " +
                                         num(cut_kinds[1]) + " mid-frame, " + num(cut_kinds[2]) +
                                         " mid-header, " + num(cut_kinds[3]) + " resets; " +
                                         num(exact_restarts) + " listener restarts)");
  line("exact streams: completed / delivered",
       num(f.exact_completed) + " / " + num(f.exact_delivered));
  line("block: lost / duplicated / reordered",
       num(f.block_lost) + " / " + num(f.block_duplicated) + " / " + num(f.block_reordered));
  line("disconnect: lost / dup / reordered", num(f.disconnect_lost) + " / " +
                                                 num(f.disconnect_duplicated) + " / " +
                                                 num(f.disconnect_reordered));
  line("drop: duplicated / reordered", num(f.drop_duplicated) + " / " + num(f.drop_reordered));
  line("drop: numbers skipped by drops", num(f.drop_gaps));
  line("synthetic streams checked", num(f.streams));
  line("start/stop runs of the churn client", num(g_tally.churn_runs.load()));
  line("stops / destroys", num(g_tally.stops.load()) + " / " + num(g_tally.destroys.load()));
  std::snprintf(text, sizeof text, "%.1f / %.1f", g_tally.longest_stop_ms.load(),
                g_tally.longest_destroy_ms.load());
  line("longest stop / destroy, ms", text);
  line("statistics and last-error calls", num(g_tally.api_calls.load()));
  line("log lines", num(g_tally.log_lines.load()));
  line("RSS KiB: start / peak / running end / final",
       num(rss_before) + " / " + num(peaks.rss_kib.load()) + " / " + num(rss_running) + " / " +
           num(rss_after));
  line("descriptors: start / peak / final",
       num(fds_before) + " / " + num(peaks.fds.load()) + " / " + num(fds_after));
  line("threads: start / peak / final",
       num(threads_before) + " / " + num(peaks.threads.load()) + " / " + num(threads_after));
  // At most 20 faults are printed, and the verdict rests on whether there is at least one.
  const std::vector<std::string> faults = g_faults.list();
  for (const std::string& fault : faults) std::printf("FAULT: %s\n", fault.c_str());
  std::printf("z2_soak: %s\n", faults.empty() ? "PASS" : "FAIL");
  std::fflush(stdout);
  return faults.empty() ? 0 : 1;
}

}  // namespace

// Exit code 0 is a pass, 1 a recorded fault or the watchdog, and 2 an exception such as a bad
// argument or an unreadable token file, so scripts can tell a failed run from one that never got
// going.
int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "z2_soak: %s\n", error.what());
    return 2;
  }
}
