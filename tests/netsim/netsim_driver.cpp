// SPDX-License-Identifier: Apache-2.0
// The client side of a simulated-network case, run inside the client's namespace so that the
// library's threads live there. It uses the shared library through its public header, like an
// application, and reports what happens as lines on standard output, each stamped with the
// monotonic clock, which every namespace shares:
//   <ns> state <state> <code>        a state event
//   <ns> log <level> <text>          a log line
//   <ns> stream <n>                  the n-th synthetic stream began (its sequence 0 arrived)
// When standard input ends (or after seconds=N) it prints "stop", stops the client and prints
// "stats <name> <value>" for the endpoint's statistics and "check <name> <value>" for the
// sequence check, then "end". Arguments are NAME=VALUE: host, port (required), policy (block,
// drop, disconnect), queue (messages), token (a file), connect_timeout, token_timeout, initial,
// max, stable, idle, interval, probes, rcvbuf, seconds; work_us=N makes the callback sleep N
// microseconds per message, a slow consumer; with latency=1 it also prints the exact latency
// percentiles ("check latency_p50_ns").
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/little_endian.hpp"
#include "recv/sequence_check.hpp"
#include "zeva2_roz_ovudid.h"

namespace {

struct Driver {
  std::mutex out_mutex;
  z2tools::SequenceCheck check;  // the delivery thread's only
  std::uint64_t streams_reported = 0;
  // Exact send-to-callback times, for figures finer than the check's histogram.
  bool keep_latencies = false;
  std::vector<std::uint64_t> latencies;
  std::chrono::microseconds work{0};

  void line(const std::string& text) {
    const std::lock_guard lock(out_mutex);
    std::printf("%llu %s\n", static_cast<unsigned long long>(z2tools::monotonic_ns()),
                text.c_str());
    std::fflush(stdout);
  }
};

void on_message(void* user, std::uint32_t, const std::uint8_t* data, std::uint32_t length) {
  auto& driver = *static_cast<Driver*>(user);
  const std::uint64_t now = z2tools::monotonic_ns();
  driver.check.add(data, length, now);
  if (driver.keep_latencies && length >= 16 &&
      driver.latencies.size() < driver.latencies.capacity()) {
    const std::uint64_t sent = z2tools::get_le64(data + 8);
    if (sent <= now) driver.latencies.push_back(now - sent);
  }
  const std::uint64_t streams = driver.check.result().streams;
  if (streams != driver.streams_reported) {
    driver.streams_reported = streams;
    driver.line("stream " + std::to_string(streams));
  }
  if (driver.work.count() != 0) std::this_thread::sleep_for(driver.work);
}

void on_log(void* user, std::uint32_t, std::uint32_t level, const char* text) {
  static_cast<Driver*>(user)->line("log " + std::to_string(level) + " " + text);
}

void on_state(void* user, std::uint32_t, std::uint32_t state, std::int32_t code) {
  static_cast<Driver*>(user)->line("state " + std::to_string(state) + " " + std::to_string(code));
}

std::uint32_t number(const std::map<std::string, std::string>& args, const std::string& name,
                     std::uint32_t fallback) {
  const auto found = args.find(name);
  return found == args.end() ? fallback
                             : static_cast<std::uint32_t>(std::stoul(found->second, nullptr, 10));
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto equals = arg.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("not NAME=VALUE: " + arg);
    args[arg.substr(0, equals)] = arg.substr(equals + 1);
  }
  const std::string host = args.at("host");
  std::vector<std::uint8_t> token;
  if (const auto path = args.find("token"); path != args.end()) {
    std::ifstream in(path->second, std::ios::binary);
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.client_id = 1;
  endpoint.host = host.c_str();
  endpoint.port = static_cast<std::uint16_t>(number(args, "port", 0));
  endpoint.token = token.data();
  endpoint.token_length = static_cast<std::uint32_t>(token.size());

  z2_ezovev_config config;
  z2_ezovev_config_init(&config);
  config.endpoints = &endpoint;
  config.endpoint_count = 1;
  config.queue_capacity_messages = number(args, "queue", config.queue_capacity_messages);
  const std::string policy = args.count("policy") ? args["policy"] : "disconnect";
  config.queue_full_policy = policy == "block"  ? Z2_EZOVEV_QUEUE_FULL_BLOCK
                             : policy == "drop" ? Z2_EZOVEV_QUEUE_FULL_DROP
                                                : Z2_EZOVEV_QUEUE_FULL_DISCONNECT;
  config.connect_timeout_ms = number(args, "connect_timeout", config.connect_timeout_ms);
  config.token_send_timeout_ms = number(args, "token_timeout", config.token_send_timeout_ms);
  config.reconnect_initial_delay_ms = number(args, "initial", config.reconnect_initial_delay_ms);
  config.reconnect_max_delay_ms = number(args, "max", config.reconnect_max_delay_ms);
  config.stable_connection_ms = number(args, "stable", config.stable_connection_ms);
  config.keepalive_idle_ms = number(args, "idle", config.keepalive_idle_ms);
  config.keepalive_interval_ms = number(args, "interval", config.keepalive_interval_ms);
  config.keepalive_probe_count = number(args, "probes", config.keepalive_probe_count);
  config.socket_receive_buffer_bytes = static_cast<std::int32_t>(
      number(args, "rcvbuf", static_cast<std::uint32_t>(config.socket_receive_buffer_bytes)));
  Driver driver;
  driver.keep_latencies = number(args, "latency", 0) != 0;
  if (driver.keep_latencies) driver.latencies.reserve(1 << 22);
  driver.work = std::chrono::microseconds(number(args, "work_us", 0));
  config.message_callback = on_message;
  config.log_callback = on_log;
  config.state_callback = on_state;
  config.user_data = &driver;

  z2_ezovev* client = nullptr;
  if (z2_ezovev_create(&config, &client) != Z2_EZOVEV_OK) {
    std::fprintf(stderr, "netsim_driver: the configuration was rejected\n");
    return 2;
  }
  if (z2_ezovev_start(client) != Z2_EZOVEV_OK) {
    std::fprintf(stderr, "netsim_driver: start failed\n");
    z2_ezovev_destroy(client);
    return 1;
  }
  if (const std::uint32_t seconds = number(args, "seconds", 0); seconds != 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } else {
    char ignored[256];
    while (::read(0, ignored, sizeof ignored) > 0) {
    }
  }
  driver.line("stop");
  z2_ezovev_stop(client);

  z2_ezovev_stats s;
  z2_ezovev_stats_init(&s);
  z2_ezovev_get_stats(client, 1, &s);
  const std::pair<const char*, std::uint64_t> stats[] = {
      {"connect_attempts", s.connect_attempts},
      {"messages_received", s.messages_received},
      {"messages_enqueued", s.messages_enqueued},
      {"messages_delivered", s.messages_delivered},
      {"messages_dropped", s.messages_dropped},
      {"queue_full_events", s.queue_full_events},
      {"queue_blocked_ns", s.queue_blocked_ns},
      {"receive_errors", s.receive_errors},
      {"effective_receive_buffer_bytes", s.effective_receive_buffer_bytes},
  };
  for (const auto& [name, value] : stats)
    driver.line(std::string("stats ") + name + " " + std::to_string(value));
  const z2tools::CheckResult& c = driver.check.result();
  const std::pair<const char*, std::uint64_t> checks[] = {
      {"checked", c.checked},           {"lost", c.lost},       {"duplicated", c.duplicated},
      {"reordered", c.reordered},       {"corrupt", c.corrupt}, {"streams", c.streams},
      {"foreign", c.foreign ? 1u : 0u},
  };
  for (const auto& [name, value] : checks)
    driver.line(std::string("check ") + name + " " + std::to_string(value));
  if (driver.keep_latencies && !driver.latencies.empty()) {
    std::vector<std::uint64_t>& l = driver.latencies;
    std::sort(l.begin(), l.end());
    driver.line("check latency_p50_ns " + std::to_string(l[l.size() / 2]));
    driver.line("check latency_p99_ns " + std::to_string(l[l.size() * 99 / 100]));
  }
  driver.line("end");
  z2_ezovev_destroy(client);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "netsim_driver: %s\n", error.what());
    return 2;
  }
}
