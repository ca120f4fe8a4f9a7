// SPDX-License-Identifier: Apache-2.0
#pragma once

// One run of z2-recv: the library's client over the configured endpoints, its callbacks, and
// where each message goes (printer, recorder, sequence check).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_line.hpp"
#include "common/token_file.hpp"
#include "recv/console.hpp"
#include "recv/failure_digest.hpp"
#include "recv/message_sink.hpp"
#include "recv/metrics.hpp"
#include "recv/recv_options.hpp"
#include "recv/sequence_check.hpp"
#include "recv/summary.hpp"
#include "zeva2_roz_ovudid.h"

namespace z2tools {

class Receiver {
 public:
  // Reads the tokens, checks that every host resolves and creates the record files. Throws
  // std::runtime_error for any of these, a usage error (exit status 2).
  // `log` writes through `console`; both must outlive the receiver.
  Receiver(const RecvOptions& options, Console& console, Logger& log);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Creates and starts the client (and the readers with --poll); on failure it says why on
  // standard error and returns the exit status.
  std::optional<int> start();
  // Stops the client and its readers, noting `reason` first.
  void stop(const std::string& reason);

  bool count_reached() const { return count_reached_.load(std::memory_order_relaxed); }
  // Every endpoint's statistics and state as of now.
  std::vector<EndpointReport> collect() const;
  // After stop(): the summary, with the run's duration since start().
  RunReport report() const;
  // After stop(): flushes and closes the outputs and judges the check. The exit status, with
  // a line on standard error for each failure.
  int finish();

  Console& console() { return console_; }
  // The status line: redrawn on a terminal, a log line elsewhere.
  void status(const std::string& text);
  // Writes the digest lines that are due (see FailureDigest); from the main thread, now and then.
  void log_due_digests(std::uint64_t now_ns);
  // SIGHUP: closes and reopens the record files.
  void reopen_records();

  void on_message(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length);
  void on_log(std::uint32_t client_id, std::uint32_t level, const char* text);
  void on_state(std::uint32_t client_id, std::uint32_t state, std::int32_t code);

 private:
  struct Endpoint {
    EndpointOption option;
    std::string peer;  // HOST:PORT as given on the command line
    std::optional<FailureDigest> digest;
    SecretBytes token;    // wiped once the client holds its own copy
    SequenceCheck check;  // touched by the endpoint's delivery or reader thread only
    std::atomic<std::uint32_t> state{0};
    std::atomic<std::uint64_t> connections{0};
    bool connected_at_stop = false;  // main thread only
    bool buffer_checked = false;     // event thread only
  };

  std::size_t index_of(std::uint32_t client_id) const;
  void warn_if_buffer_short(Endpoint& endpoint);
  void note(LogLevel level, std::string_view event, const std::string& text) {
    log_.write(level, event, text);
  }
  void note(const Endpoint& endpoint, LogLevel level, std::string_view event,
            const std::string& text, std::optional<std::int32_t> code = std::nullopt);
  void start_readers();
  MetricsSource metrics_source() const;

  const RecvOptions& options_;
  Console& console_;
  Logger& log_;
  Printer printer_;
  std::unique_ptr<Recorder> recorder_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  // The --tls-* files, read at construction; the key is wiped once the client is built.
  struct TlsFiles {
    SecretBytes ca;
    SecretBytes cert;
    SecretBytes key;
  } tls_files_;
  z2_ezovev* client_ = nullptr;
  std::vector<std::thread> readers_;
  std::uint64_t start_ns_ = 0;
  double duration_s_ = 0;
  std::atomic<std::uint64_t> handled_{0};
  std::atomic<bool> count_reached_{false};
  // Reads client_ and endpoints_ at scrape time: ended before the client is destroyed.
  std::unique_ptr<MetricsServer> metrics_;
};

}  // namespace z2tools
