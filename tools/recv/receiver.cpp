// SPDX-License-Identifier: Apache-2.0
#include "recv/receiver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/cli.hpp"
#include "common/clock.hpp"
#include "common/pem_file.hpp"

namespace z2tools {

namespace {

// These three functions give the library plain function pointers; `user` is the Receiver that
// start() stored in config.user_data.
void message_callback(void* user, std::uint32_t id, const std::uint8_t* data, std::uint32_t n) {
  static_cast<Receiver*>(user)->on_message(id, data, n);
}
void log_callback(void* user, std::uint32_t id, std::uint32_t level, const char* text) {
  static_cast<Receiver*>(user)->on_log(id, level, text);
}
void state_callback(void* user, std::uint32_t id, std::uint32_t state, std::int32_t code) {
  static_cast<Receiver*>(user)->on_state(id, state, code);
}

// Fails early with a clear line, rather than letting the library retry a name forever.
void check_resolves(const std::string& host) {
  // An IPv4 literal needs no lookup. A name is looked up for IPv4 only, so one that has just IPv6
  // addresses is refused here. The addresses found are thrown away; only success matters.
  if (is_ipv4_literal(host)) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code != 0) {
    throw std::runtime_error("cannot resolve host '" + host + "': " + ::gai_strerror(code));
  }
  ::freeaddrinfo(results);
}

// The words for a state's code: the errno text, the result text of the library's own
// negative codes; a resolver's negative code is only a number here.
std::string code_reason(std::int32_t code) {
  if (code == 0) return "peer closed the connection";
  if (code > 0) return std::strerror(code);
  if (code == Z2_EZOVEV_PROTOCOL_ERROR || code == Z2_EZOVEV_QUEUE_FULL ||
      code == Z2_EZOVEV_SYSTEM_ERROR) {
    return z2_ezovev_result_string(code);
  }
  return "code " + std::to_string(code);
}

// A disconnect with code 0, the peer closing normally, stays at Info; one with an error code is a
// Warning.
LogLevel state_level(std::uint32_t state, std::int32_t code) {
  return state == Z2_EZOVEV_STATE_DISCONNECTED && code != 0 ? LogLevel::Warning : LogLevel::Info;
}

// Levels other than error and warning fall to Info.
LogLevel library_level(std::uint32_t level) {
  return level == Z2_EZOVEV_LOG_ERROR     ? LogLevel::Error
         : level == Z2_EZOVEV_LOG_WARNING ? LogLevel::Warning
                                          : LogLevel::Info;
}

}  // namespace

// Does all that can fail before a client exists: reads tokens and PEM files, resolves hosts and
// opens the recorder. An exception from here leaves no client to destroy. The order of endpoints_
// is fixed here, and index_of(), the recorder and the reports rely on it.
Receiver::Receiver(const RecvOptions& options, Console& console, Logger& log)
    : options_(options), console_(console), log_(log), printer_(options.print) {
  FailureDigest::Settings digest;
  // Milliseconds to nanoseconds: 5000 becomes 5,000,000,000.
  digest.interval_ns = options.failure_summary_ms * 1'000'000u;
  // Never below a second: with no stable time every connection would end the digest.
  digest.stable_ns =
      std::max<std::uint64_t>(options.config.stable_connection_ms, 1000) * 1'000'000u;
  // Standard input can be read only once, so endpoints that share "-" share what it gave.
  std::optional<SecretBytes> standard_input;
  // Keyed by path, so endpoints that share a token file give its warning once.
  std::map<std::string, bool> warned;
  std::vector<std::uint32_t> ids;
  for (const EndpointOption& option : options.endpoints) {
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->option = option;
    endpoint->peer = option.host + ":" + std::to_string(option.port);
    endpoint->digest.emplace(digest);
    if (option.token_file) {
      const std::string& path = *option.token_file;
      if (path == "-") {
        if (!standard_input) standard_input = read_token_file(path);
        // Each endpoint gets its own copy, because start() clears the tokens one endpoint at a
        // time.
        endpoint->token.append(standard_input->data(), standard_input->size());
      } else {
        endpoint->token = read_token_file(path);
      }
      if (const auto warning = token_newline_warning(path, endpoint->token)) {
        if (!warned[path]) note(LogLevel::Warning, "token_file", *warning);
        warned[path] = true;
      }
    }
    check_resolves(option.host);
    ids.push_back(option.client_id);
    endpoints_.push_back(std::move(endpoint));
  }
  if (options.record_file) {
    RecordRotation rotation;
    rotation.max_bytes = options.record_max_bytes;
    rotation.max_age_ns = options.record_rotate_ms * 1'000'000u;
    rotation.keep = options.record_keep;
    // The ids go in the same order as endpoints_, so the index that on_message() finds also
    // selects the right recording.
    recorder_ = std::make_unique<Recorder>(
        *options.record_file, ids, rotation,
        [this](const std::string& text) { note(LogLevel::Error, "record", text); });
  }
  if (options.tls.ca_file) tls_files_.ca = read_pem_file(*options.tls.ca_file, "--tls-ca");
  if (options.tls.cert_file) {
    tls_files_.cert = read_pem_file(*options.tls.cert_file, "--tls-cert");
  }
  if (options.tls.key_file) tls_files_.key = read_pem_file(*options.tls.key_file, "--tls-key");
}

// The metrics server goes first, since its thread reads client_, handled_ and the endpoints'
// states through the pointers from metrics_source(). The readers use client_ as well, so they are
// joined before it is destroyed.
Receiver::~Receiver() {
  metrics_.reset();
  for (std::thread& reader : readers_) {
    if (reader.joinable()) reader.join();
  }
  if (client_ != nullptr) z2_ezovev_destroy(client_);
}

// Creates the client, brings up metrics, starts the client and then, when polling, the readers. An
// empty result means the run is under way; a number is the exit status to end with, its reason
// already logged.
std::optional<int> Receiver::start() {
  std::vector<z2_ezovev_endpoint_config> configs;
  for (const auto& endpoint : endpoints_) {
    z2_ezovev_endpoint_config c;
    z2_ezovev_endpoint_config_init(&c);
    c.client_id = endpoint->option.client_id;
    c.host = endpoint->option.host.c_str();
    c.port = endpoint->option.port;
    // Borrowed pointers: the tokens must stay in place until the create call below has returned.
    c.token = endpoint->token.data();
    c.token_length = static_cast<std::uint32_t>(endpoint->token.size());
    configs.push_back(c);
  }
  // A copy, so that the pointers to local arrays set below never end up in options_.
  z2_ezovev_config config = options_.config;
  config.endpoints = configs.data();
  config.endpoint_count = static_cast<std::uint32_t>(configs.size());
  // Messages arrive one way only: through this callback, or, with it null, through the readers
  // that call z2_ezovev_read.
  config.message_callback = options_.polling ? nullptr : message_callback;
  config.log_callback = log_callback;
  config.state_callback = state_callback;
  config.user_data = this;

  z2_ezovev_tls_config tls;
  z2_ezovev_tls_config_init(&tls);
  std::vector<const z2_ezovev_tls_config*> tls_records;
  char refusal[512] = "";
  if (options_.tls.enabled) {
    const auto text = [](const SecretBytes& bytes, const std::uint8_t*& data,
                         std::uint32_t& length) {
      data = bytes.data();
      length = static_cast<std::uint32_t>(bytes.size());
    };
    text(tls_files_.ca, tls.ca_pem, tls.ca_pem_length);
    text(tls_files_.cert, tls.cert_pem, tls.cert_pem_length);
    text(tls_files_.key, tls.key_pem, tls.key_pem_length);
    // Without a CA file the system's trust store is used instead.
    if (!options_.tls.ca_file) tls.flags |= Z2_EZOVEV_TLS_SYSTEM_TRUST;
    if (options_.tls.server_name) tls.server_name = options_.tls.server_name->c_str();
    if (options_.tls.pin) {
      tls.flags |= Z2_EZOVEV_TLS_PIN_SHA256;
      std::copy(options_.tls.pin->begin(), options_.tls.pin->end(), tls.pin_sha256);
    }
    // Every endpoint points at the same TLS record. The list stays empty without TLS, and that is
    // what selects the plain create call below.
    tls_records.assign(configs.size(), &tls);
  }
  const z2_ezovev_result created =
      tls_records.empty()
          ? z2_ezovev_create(&config, &client_)
          : z2_ezovev_create_tls(&config, tls_records.data(), &client_, refusal, sizeof refusal);
  // The client holds its own copies now; the key file's bytes go with the tokens.
  for (const auto& endpoint : endpoints_) endpoint->token.clear();
  tls_files_.key.clear();
  if (created != Z2_EZOVEV_OK) {
    // Keeps the destructor from destroying a client that was never made.
    client_ = nullptr;
    note(LogLevel::Error, "start",
         std::string("the library rejected the configuration: ") +
             z2_ezovev_result_string(created) + (refusal[0] != '\0' ? ": " : "") + refusal);
    // A rejected argument counts as a usage error; any other failure to create gives 1.
    return created == Z2_EZOVEV_INVALID_ARGUMENT ? kUsageExit : 1;
  }

  // After the caller blocked the stop signals, so that the HTTP threads leave them alone.
  if (options_.metrics) {
    // Placed after the create call, because metrics_source() hands out client_, and before the
    // start, so that a port that cannot be bound ends the run before any connection is attempted.
    try {
      metrics_ = std::make_unique<MetricsServer>(*options_.metrics, metrics_source());
    } catch (const std::exception& error) {
      note(LogLevel::Error, "metrics", error.what());
      return kUsageExit;
    }
    note(LogLevel::Info, "metrics", "metrics at " + metrics_->url());
  }

  // Taken before the start, so the reported duration includes the time spent connecting.
  start_ns_ = monotonic_ns();
  const z2_ezovev_result started = z2_ezovev_start(client_);
  if (started != Z2_EZOVEV_OK) {
    char text[512];
    z2_ezovev_copy_last_error(client_, text, sizeof text);
    note(LogLevel::Error, "start",
         std::string("start failed: ") + z2_ezovev_result_string(started) +
             (text[0] != '\0' ? ": " : "") + text);
    return 1;
  }
  if (options_.polling) start_readers();
  return std::nullopt;
}

// The source points into this Receiver instead of copying, so a scrape sees live values. Each
// Endpoint has its own heap allocation, so the address of its state stays fixed while endpoints_
// holds it.
MetricsSource Receiver::metrics_source() const {
  MetricsSource source{client_, {}, &handled_, options_.count};
  for (const auto& e : endpoints_) {
    const EndpointOption& o = e->option;
    source.endpoints.push_back({{o.host, o.port, o.client_id}, &e->state});
  }
  return source;
}

// One thread for each endpoint, each with its own buffer of the largest payload, so no message is
// cut short and a slow endpoint does not hold up the others. They pass messages to the same
// on_message() that the callback uses, which can therefore run on several threads at once.
void Receiver::start_readers() {
  for (const auto& endpoint : endpoints_) {
    readers_.emplace_back([this, id = endpoint->option.client_id, e = endpoint.get()] {
      std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
      for (;;) {
        std::uint32_t length = 0;
        // The wait is bounded; a timeout only means that nothing came, and the loop reads again.
        // An unexpected result is logged and ends this endpoint's reader alone.
        const z2_ezovev_result r = z2_ezovev_read(client_, id, buffer, sizeof buffer, &length, 200);
        if (r == Z2_EZOVEV_OK) {
          on_message(id, buffer, length);
        } else if (r == Z2_EZOVEV_STOPPED) {
          return;  // stopped and drained
        } else if (r != Z2_EZOVEV_TIMEOUT) {
          note(*e, LogLevel::Error, "read",
               std::string("read failed: ") + z2_ezovev_result_string(r), r);
          return;
        }
      }
    });
  }
}

// Needs a client that start() has created. Its order matters: connection flags first, then the
// library's stop, then the joins, then the duration.
void Receiver::stop(const std::string& reason) {
  console_.end_status();
  // Taken before the stop, which always leaves every endpoint disconnected.
  for (const auto& endpoint : endpoints_) {
    z2_ezovev_stats stats;
    z2_ezovev_stats_init(&stats);
    // If the stats cannot be read, the endpoint counts as not connected.
    endpoint->connected_at_stop =
        z2_ezovev_get_stats(client_, endpoint->option.client_id, &stats) == Z2_EZOVEV_OK &&
        stats.connected != 0;
  }
  note(LogLevel::Info, "stopping", "stopping: " + reason);
  z2_ezovev_stop(client_);
  // Joined only after the stop, since that is what makes z2_ezovev_read return STOPPED and the
  // loops end. A reader first hands over what is still queued, so the counts are final after this.
  for (std::thread& reader : readers_) reader.join();
  readers_.clear();
  duration_s_ = static_cast<double>(monotonic_ns() - start_ns_) / 1e9;
}

// Usable while running as well as after the stop; connected_at_stop has its meaning only after
// stop(). The check pointer refers to the endpoint's own result, so a report must not outlive this
// Receiver.
std::vector<EndpointReport> Receiver::collect() const {
  std::vector<EndpointReport> reports;
  for (const auto& e : endpoints_) {
    EndpointReport r;
    r.client_id = e->option.client_id;
    r.host = e->option.host;
    r.port = e->option.port;
    // Initialised first, so a failed read still leaves defined values in the report.
    z2_ezovev_stats_init(&r.stats);
    z2_ezovev_get_stats(client_, r.client_id, &r.stats);
    r.state = e->state.load(std::memory_order_relaxed);
    r.connections = e->connections.load(std::memory_order_relaxed);
    r.connected_at_stop = e->connected_at_stop;
    r.check = options_.check ? &e->check.result() : nullptr;
    reports.push_back(std::move(r));
  }
  return reports;
}

// The duration is set by stop(), so call this after it.
RunReport Receiver::report() const {
  RunReport report;
  report.duration_s = duration_s_;
  report.messages_handled = handled_.load();
  report.endpoints = collect();
  char last_error[1024];
  z2_ezovev_copy_last_error(client_, last_error, sizeof last_error);
  report.last_error = last_error;
  return report;
}

// Call after stop(), when no more messages can arrive. It goes on after a failure, so a recording
// error and each endpoint's failed check are all logged; any of them makes the status 1.
int Receiver::finish() {
  printer_.flush();
  int status = 0;
  const std::string record_error = recorder_ ? recorder_->close() : "";
  if (!record_error.empty()) {
    note(LogLevel::Error, "record", record_error);
    status = 1;
  }
  if (options_.check) {
    for (const auto& endpoint : endpoints_) {
      const CheckResult& c = endpoint->check.result();
      if (!c.clean()) {
        note(*endpoint, LogLevel::Error, "check",
             "check failed for client " + std::to_string(endpoint->option.client_id) + ": " +
                 check_failure_text(c));
        status = 1;
      }
    }
  }
  return status;
}

// The time is taken first, so that printing and recording do not delay the arrival time the check
// sees.
void Receiver::on_message(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length) {
  const std::uint64_t now = monotonic_ns();
  // The value before the addition gives each message its own number, even with several readers.
  // With a count of 3 the messages get 0, 1 and 2, and the third sets count_reached_. A fourth
  // gets 3, takes its addition back and is dropped, so handled_ settles at 3.
  const std::uint64_t n = handled_.fetch_add(1, std::memory_order_relaxed);
  if (options_.count != 0) {
    // Messages past the limit still arrive until the client has stopped; they are left out.
    if (n >= options_.count) {
      handled_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    if (n + 1 == options_.count) count_reached_.store(true, std::memory_order_relaxed);
  }
  // The position in endpoints_, which is also the recorder's number for this endpoint.
  const std::size_t index = index_of(client_id);
  printer_.print(client_id, data, length);
  if (recorder_) recorder_->write(index, data, length);
  if (options_.check) endpoints_[index]->check.add(data, length, now);
}

void Receiver::note(const Endpoint& endpoint, LogLevel level, std::string_view event,
                    const std::string& text, std::optional<std::int32_t> code) {
  LogRecord record;
  record.level = level;
  record.event = event;
  record.text = text;
  record.endpoint = endpoint.peer;
  record.client_id = endpoint.option.client_id;
  record.code = code;
  log_.write(record);
}

void Receiver::on_log(std::uint32_t client_id, std::uint32_t level, const char* text) {
  if (!options_.events) return;
  Endpoint& endpoint = *endpoints_[index_of(client_id)];
  // The digest decides whether the line is shown; while it holds lines back, library messages are
  // dropped here.
  if (!endpoint.digest->log(monotonic_ns())) return;
  note(endpoint, library_level(level), "library", text);
}

// The state and the connection count are updated before the test of options_.events, so reports
// and metrics stay right when event lines are off.
void Receiver::on_state(std::uint32_t client_id, std::uint32_t state, std::int32_t code) {
  Endpoint& endpoint = *endpoints_[index_of(client_id)];
  endpoint.state.store(state, std::memory_order_relaxed);
  if (state == Z2_EZOVEV_STATE_CONNECTED) {
    endpoint.connections.fetch_add(1, std::memory_order_relaxed);
    warn_if_buffer_short(endpoint);
  }
  if (!options_.events) return;
  const std::uint64_t now = monotonic_ns();
  const std::string reason = code_reason(code);
  if (state == Z2_EZOVEV_STATE_STOPPED) {
    // Flushed before the digest is told of the stop, so failures it has gathered but not yet
    // reported are logged ahead of the final state line.
    if (const auto last = endpoint.digest->flush(now)) {
      note(endpoint, LogLevel::Warning, "still_failing", *last);
    }
  }
  // The decision has two independent parts: a note to log, and whether this state gets a line of
  // its own. A note can therefore appear while the state line is held back.
  const FailureDigest::Decision decision = endpoint.digest->state(state, reason, now);
  if (decision.note) note(endpoint, LogLevel::Warning, "failing", *decision.note);
  if (!decision.show) return;
  std::string line = std::string("state: ") + state_name(state);
  if (code != 0) {
    line += ", code " + std::to_string(code);
    // The reason is added only when it says more than the number. On Linux 111 gives ", code 111
    // (Connection refused)", while a negative code without a text has the reason "code N", which
    // would only repeat it.
    if (code > 0 || reason.rfind("code ", 0) != 0) line += " (" + reason + ")";
  }
  note(endpoint, state_level(state, code), state_name(state), line,
       code != 0 ? std::optional<std::int32_t>(code) : std::nullopt);
}

// Meant to be called regularly with the current time, since a summary can fall due while no
// callback arrives.
void Receiver::log_due_digests(std::uint64_t now_ns) {
  if (!options_.events) return;
  for (const auto& endpoint : endpoints_) {
    if (const auto line = endpoint->digest->due(now_ns)) {
      // The level and the event name depend on how the digest's text begins, so a change to that
      // wording must be made here too.
      const bool failing = line->rfind("still failing", 0) == 0;
      note(*endpoint, failing ? LogLevel::Warning : LogLevel::Info,
           failing ? "still_failing" : "recovered", *line);
    }
  }
}

// A terminal gets the console's status line; otherwise the text becomes an ordinary log record.
void Receiver::status(const std::string& text) {
  if (console_.terminal()) {
    console_.status(text);
  } else {
    note(LogLevel::Info, "status", text);
  }
}

void Receiver::reopen_records() {
  if (!recorder_) return;
  recorder_->reopen();
  note(LogLevel::Info, "record", "SIGHUP: record files reopened");
}

// An explicit SO_RCVBUF is capped by net.core.rmem_max and ends the kernel's autotuning, so a
// short grant caps the rate over a long distance without any other sign.
void Receiver::warn_if_buffer_short(Endpoint& endpoint) {
  if (endpoint.buffer_checked) return;
  // Set before the stats are read, so each endpoint is checked at its first connection only, even
  // if that read fails. Reconnects do not repeat the warning.
  endpoint.buffer_checked = true;
  z2_ezovev_stats stats;
  z2_ezovev_stats_init(&stats);
  if (z2_ezovev_get_stats(client_, endpoint.option.client_id, &stats) != Z2_EZOVEV_OK) return;
  const auto asked = static_cast<std::uint64_t>(options_.config.socket_receive_buffer_bytes);
  // With 0 asked for, this always returns, so leaving the buffer size to the kernel never warns.
  if (stats.effective_receive_buffer_bytes >= asked) return;
  note(endpoint, LogLevel::Warning, "receive_buffer",
       "receive buffer " + std::to_string(stats.effective_receive_buffer_bytes) + " of " +
           std::to_string(asked) + " asked; see net.core.rmem_max");
}

// A linear search over the configured endpoints; the result indexes both endpoints_ and the
// recorder.
std::size_t Receiver::index_of(std::uint32_t client_id) const {
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    if (endpoints_[i]->option.client_id == client_id) return i;
  }
  return 0;  // the library only reports configured ids
}

}  // namespace z2tools
