// SPDX-License-Identifier: Apache-2.0
#include "recv/message_sink.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/wire.hpp"

namespace z2tools {

void Printer::print(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length) {
  if (mode_ == PrintMode::None) return;
  static constexpr char kHex[] = "0123456789abcdef";
  // The line is built without the lock and written with one call under it, so slow formatting
  // holds up no other thread and lines from different clients do not mix.
  std::string line = std::to_string(client_id);
  line += ' ';
  switch (mode_) {
    case PrintMode::None:
      break;
    case PrintMode::Length:
      line += std::to_string(length);
      break;
    case PrintMode::Hex:
      // Two digits per byte, high half first: 0x4f is printed as 4f.
      for (std::uint32_t i = 0; i < length; ++i) {
        line += kHex[data[i] >> 4];
        line += kHex[data[i] & 15];
      }
      break;
    case PrintMode::Text:
      for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint8_t b = data[i];
        // The backslash is escaped too, so a "\x" in the output always marks an escaped byte. A
        // newline becomes \x0a, which keeps each message on one line.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
          line += static_cast<char>(b);
        } else {
          line += "\\x";
          line += kHex[b >> 4];
          line += kHex[b & 15];
        }
      }
      break;
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void Printer::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(stdout);
}

Recorder::Recorder(const std::string& path_template, const std::vector<std::uint32_t>& client_ids) {
  const auto placeholder = path_template.find("{id}");
  for (const std::uint32_t id : client_ids) {
    std::string path = path_template;
    // Only the first placeholder is replaced, 4 being its length: "out-{id}.bin" with id 7 becomes
    // "out-7.bin".
    if (placeholder != std::string::npos) path.replace(placeholder, 4, std::to_string(id));
    File* file = nullptr;
    // Clients whose paths are equal, as all are without a placeholder, share one file. Opening it
    // again with "wb" would truncate it.
    for (const auto& existing : files_) {
      if (existing->path == path) file = existing.get();
    }
    if (file == nullptr) {
      // Each File is allocated separately, so the pointers in by_endpoint_ stay valid while files_
      // grows.
      files_.push_back(std::make_unique<File>());
      file = files_.back().get();
      file->path = path;
      file->handle = std::fopen(path.c_str(), "wb");
      if (file->handle == nullptr) {
        throw std::runtime_error("cannot create '" + path + "': " + std::strerror(errno));
      }
      std::setvbuf(file->handle, nullptr, _IOFBF, 1 << 20);
    }
    // One entry per client id, in the order given. write() uses its endpoint number as the index
    // and does not check it.
    by_endpoint_.push_back(file);
  }
}

Recorder::~Recorder() {
  close();
}

void Recorder::write(std::size_t endpoint, const std::uint8_t* data, std::uint32_t length) {
  File& file = *by_endpoint_[endpoint];
  std::uint8_t header[kFrameHeaderBytes];
  put_le32(header, length);
  // The lock covers header and payload together, so frames from clients sharing a file stay whole.
  std::lock_guard lock(file.mutex);
  // After a failed write nothing more is added, since a frame placed behind a partial one could
  // not be parsed.
  if (file.handle == nullptr || file.error != 0) return;
  if (std::fwrite(header, 1, sizeof header, file.handle) != sizeof header ||
      std::fwrite(data, 1, length, file.handle) != length) {
    // EIO stands in when errno is 0, because a zero error means that the file is fine.
    file.error = errno != 0 ? errno : EIO;
  }
}

std::string Recorder::close() {
  std::string first_error;
  for (const auto& file : files_) {
    std::lock_guard lock(file->mutex);
    if (file->handle == nullptr) continue;
    // fclose writes out what is still buffered, so a full disk may show only here. An earlier
    // write error is kept in preference.
    if (std::fclose(file->handle) != 0 && file->error == 0) file->error = errno != 0 ? errno : EIO;
    // The null handle makes a second call harmless, such as the destructor's after an explicit
    // close, and makes later writes return at once.
    file->handle = nullptr;
    // Only the first failure is returned, but the loop goes on so that every file gets closed.
    if (file->error != 0 && first_error.empty()) {
      first_error = "cannot write '" + file->path + "': " + std::strerror(file->error);
    }
  }
  return first_error;
}

}  // namespace z2tools
