// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where received messages go besides the checks: printed on standard output, recorded to a
// file of frames.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recv/recv_options.hpp"

namespace z2tools {

class Printer {
 public:
  explicit Printer(PrintMode mode) : mode_(mode) {}
  // Safe from several delivery threads at once; each message is one whole line.
  void print(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length);
  void flush();

 private:
  PrintMode mode_;
  std::mutex mutex_;
};

// Writes frames exactly as the wire carried them, so z2-serve --replay can send them again.
class Recorder {
 public:
  // A "{id}" in `path_template` gives every endpoint its own file; otherwise they share one.
  // Throws std::runtime_error when a file cannot be created.
  Recorder(const std::string& path_template, const std::vector<std::uint32_t>& client_ids);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // `endpoint` is the position in the client id list. Safe from several threads at once.
  void write(std::size_t endpoint, const std::uint8_t* data, std::uint32_t length);
  // Flushes and closes; the first write error, or empty.
  std::string close();

 private:
  struct File {
    std::string path;
    std::FILE* handle = nullptr;
    std::mutex mutex;
    int error = 0;
  };
  std::vector<std::unique_ptr<File>> files_;
  std::vector<File*> by_endpoint_;
};

}  // namespace z2tools
