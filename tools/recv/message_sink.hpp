// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where received messages go besides the checks: printed on standard output, recorded to a
// file of frames.

#include <cstdint>
#include <cstdio>
#include <functional>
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

// When a record file is closed and the next one begun. With neither limit set the file is the
// path itself, created anew at the start; with either, the path takes a number
// ("session.frames.000007"), each new file the next one after every file already there, so
// that no file is ever overwritten, and `keep` bounds how many stay on disk.
struct RecordRotation {
  std::uint64_t max_bytes =
      0;  // a file is closed before a frame would take it past this; 0: no limit
  std::uint64_t max_age_ns = 0;  // a file older than this is closed before the next frame; 0: none
  std::uint32_t keep = 0;        // files kept with the one being written, oldest removed; 0: all
  bool enabled() const { return max_bytes != 0 || max_age_ns != 0; }
};

// Writes frames exactly as the wire carried them, so z2-serve --replay can send them again.
class Recorder {
 public:
  using ErrorSink = std::function<void(const std::string& text)>;
  // A "{id}" in `path_template` gives every endpoint its own file; otherwise they share one.
  // Throws std::runtime_error when a file cannot be created. `on_error` hears of the first
  // failure of each file at once (from the thread that met it), and of each later recovery.
  Recorder(const std::string& path_template, const std::vector<std::uint32_t>& client_ids,
           const RecordRotation& rotation = {}, ErrorSink on_error = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // `endpoint` is the position in the client id list. Safe from several threads at once.
  void write(std::size_t endpoint, const std::uint8_t* data, std::uint32_t length);
  // Closes every file and opens it again: the same path appended to (a file moved away is
  // created anew), or the next numbered file. For SIGHUP, after an outside rotation.
  void reopen();
  // Flushes and closes; the first write error, or empty.
  std::string close();

 private:
  struct File {
    std::string path;  // the template with {id} filled in; numbered files add ".NNNNNN"
    std::string open_path;
    std::FILE* handle = nullptr;
    std::mutex mutex;
    int error = 0;
    bool reported = false;
    std::uint64_t bytes = 0;
    std::uint64_t opened_ns = 0;
    std::uint64_t number = 0;  // of the numbered file open now
    std::uint64_t oldest = 0;  // lowest number that may still be on disk
  };
  void open(File& file, bool append);
  void close_file(File& file);
  void rotate(File& file);
  void fail(File& file, int error, const std::string& what);

  RecordRotation rotation_;
  ErrorSink on_error_;
  std::vector<std::unique_ptr<File>> files_;
  std::vector<File*> by_endpoint_;
};

}  // namespace z2tools
