// SPDX-License-Identifier: Apache-2.0
#include "recv/message_sink.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "common/wire.hpp"

namespace z2tools {

// Writes payloads to standard output as lines and to files as length-prefixed frames. Printer
// builds a whole line first and locks only to hand it to stdio, so lines of several threads do not
// mix. Recorder ties each endpoint index to a File at construction; write() then locks that File,
// rotates it if a limit is reached and appends header and payload. An error sticks to its File,
// and frames for it are dropped until open() succeeds again.
void Printer::print(std::uint32_t client_id, const std::uint8_t* data, std::uint32_t length) {
  if (mode_ == PrintMode::None) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = std::to_string(client_id);
  line += ' ';
  switch (mode_) {
    case PrintMode::None:
      break;
    case PrintMode::Length:
      line += std::to_string(length);
      break;
    case PrintMode::Hex:
      for (std::uint32_t i = 0; i < length; ++i) {
        line += kHex[data[i] >> 4];
        line += kHex[data[i] & 15];
      }
      break;
    case PrintMode::Text:
      for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint8_t b = data[i];
        // The backslash is escaped as well, so that a literal one cannot be taken for an escape: a
        // newline prints as \x0a and a backslash as \x5c.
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

namespace {

// The numbers of "NAME.DIGITS" files beside `path`, lowest and highest; {0, 0} when none.
std::pair<std::uint64_t, std::uint64_t> numbered_files(const std::string& path) {
  const auto slash = path.rfind('/');
  // Keeps the slash, so that a file directly under the root gives "/" and not an empty name.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {0, 0};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The name must be longer than the prefix, which leaves at least one character to check as a
    // digit. For the path "out/a.bin", the entry "a.bin.000007" yields 7.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view digits = name.substr(prefix.size());
    // Any 18 digits fit in 64 bits, so stoull below cannot throw for range.
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const std::uint64_t n = std::stoull(std::string(digits));
    // 0 stands for "none found", so it cannot count as a file number.
    if (n == 0) continue;
    lowest = lowest == 0 ? n : std::min(lowest, n);
    highest = std::max(highest, n);
  }
  ::closedir(dir);
  return {lowest, highest};
}

std::string numbered_path(const std::string& path, std::uint64_t number) {
  char digits[24];
  // Pads to six digits but never cuts: 7 gives ".000007" and 1234567 gives ".1234567".
  std::snprintf(digits, sizeof digits, ".%06llu", static_cast<unsigned long long>(number));
  return path + digits;
}

}  // namespace

// Opens every file up front and throws if one cannot be created, so that a bad path shows before
// any frame arrives. Endpoints whose paths come out equal, as without {id}, share one File and
// thus one mutex and one handle.
Recorder::Recorder(const std::string& path_template, const std::vector<std::uint32_t>& client_ids,
                   const RecordRotation& rotation, ErrorSink on_error)
    : rotation_(rotation), on_error_(std::move(on_error)) {
  const auto placeholder = path_template.find("{id}");
  for (const std::uint32_t id : client_ids) {
    std::string path = path_template;
    // Replaces the first {id} only; 4 is its length. "rec-{id}.bin" with id 2 becomes "rec-2.bin".
    if (placeholder != std::string::npos) path.replace(placeholder, 4, std::to_string(id));
    File* file = nullptr;
    for (const auto& existing : files_) {
      if (existing->path == path) file = existing.get();
    }
    if (file == nullptr) {
      files_.push_back(std::make_unique<File>());
      file = files_.back().get();
      file->path = path;
      if (rotation_.enabled()) {
        const auto [lowest, highest] = numbered_files(path);
        // Files left by an earlier run count towards the keep limit, so pruning starts at the
        // lowest number found.
        file->oldest = lowest == 0 ? 1 : lowest;
        file->number = highest;  // open() takes the next
      }
      open(*file, false);
      if (file->handle == nullptr) {
        throw std::runtime_error("cannot create '" + file->open_path +
                                 "': " + std::strerror(file->error));
      }
    }
    // The pointer stays valid as files_ grows, since each File is allocated on its own.
    by_endpoint_.push_back(file);
  }
}

Recorder::~Recorder() {
  close();
}

// Reports once per File until a successful open() resets the flag. The sink may run with
// file.mutex held, so it must not call back into the recorder for that file.
void Recorder::fail(File& file, int error, const std::string& what) {
  file.error = error;
  if (file.reported || !on_error_) return;
  file.reported = true;
  on_error_("cannot " + what + " '" + file.open_path + "': " + std::strerror(error) +
            "; frames are not recorded until the next file");
}

// Called with file.mutex held, or before any writer runs.
void Recorder::open(File& file, bool append) {
  file.bytes = 0;
  file.opened_ns = monotonic_ns();
  if (!rotation_.enabled()) {
    file.open_path = file.path;
    file.handle = std::fopen(file.path.c_str(), append ? "ab" : "wb");
  } else {
    // "x": a file that appeared under the next number meanwhile is skipped, never overwritten.
    for (int tries = 0; tries < 100; ++tries) {
      ++file.number;
      file.open_path = numbered_path(file.path, file.number);
      file.handle = std::fopen(file.open_path.c_str(), "wbx");
      if (file.handle != nullptr || errno != EEXIST) break;
    }
    if (rotation_.keep != 0) {
      // With keep = 3, opening number 4 removes number 1 and leaves 2, 3 and 4. Gaps in the
      // numbers are stepped over, as the result of unlink is not looked at.
      while (file.oldest + rotation_.keep <= file.number) {
        ::unlink(numbered_path(file.path, file.oldest).c_str());
        ++file.oldest;
      }
    }
  }
  if (file.handle == nullptr) {
    file.error = errno != 0 ? errno : EIO;
    return;
  }
  // ftell returns -1 on failure, which the cast would turn into a huge size.
  if (append) file.bytes = static_cast<std::uint64_t>(std::max(0L, std::ftell(file.handle)));
  file.error = 0;
  file.reported = false;
  std::setvbuf(file.handle, nullptr, _IOFBF, 1 << 20);
}

void Recorder::close_file(File& file) {
  if (file.handle == nullptr) return;
  // Buffered data may reach the disk only at fclose, so its result counts as a write error; an
  // earlier error is kept.
  if (std::fclose(file.handle) != 0 && file.error == 0) file.error = errno != 0 ? errno : EIO;
  file.handle = nullptr;
}

// The caller holds file.mutex. The error is taken before open(), which clears it on success.
void Recorder::rotate(File& file) {
  close_file(file);
  const int error = file.error;
  if (error != 0) fail(file, error, "write");
  open(file, false);
  if (file.handle == nullptr) fail(file, file.error, "create");
}

// Safe for endpoints that share a File, because header and payload are written under one lock.
void Recorder::write(std::size_t endpoint, const std::uint8_t* data, std::uint32_t length) {
  File& file = *by_endpoint_[endpoint];
  std::uint8_t header[kFrameHeaderBytes];
  put_le32(header, length);
  const std::uint64_t frame_bytes = sizeof header + length;
  std::lock_guard lock(file.mutex);
  // An empty file is never rotated, so a frame larger than max_bytes is still written. With
  // max_bytes 10000 and payloads of 1000, each frame takes 1004: nine make 9036, and the tenth
  // would reach 10040 and goes to a new file.
  if (rotation_.enabled() && file.bytes > 0 &&
      ((rotation_.max_bytes != 0 && file.bytes + frame_bytes > rotation_.max_bytes) ||
       (rotation_.max_age_ns != 0 && monotonic_ns() - file.opened_ns >= rotation_.max_age_ns))) {
    rotate(file);
  }
  // Comes after the rotation, so that a new file can end an earlier error.
  if (file.handle == nullptr || file.error != 0) return;
  if (std::fwrite(header, 1, sizeof header, file.handle) != sizeof header ||
      std::fwrite(data, 1, length, file.handle) != length) {
    fail(file, errno != 0 ? errno : EIO, "write");
    return;
  }
  file.bytes += frame_bytes;
}

// Without rotation this appends to the same path, which creates a new file if the old one was
// renamed; with rotation it moves on to the next number.
void Recorder::reopen() {
  for (const auto& file : files_) {
    std::lock_guard lock(file->mutex);
    close_file(*file);
    if (file->error != 0) fail(*file, file->error, "write");
    open(*file, true);
    if (file->handle == nullptr) fail(*file, file->error, "create");
  }
}

// Can be called again, as the destructor does: closed handles are skipped and a stored error is
// returned again.
std::string Recorder::close() {
  std::string first_error;
  for (const auto& file : files_) {
    std::lock_guard lock(file->mutex);
    close_file(*file);
    if (file->error != 0 && first_error.empty()) {
      first_error = "cannot write '" + file->open_path + "': " + std::strerror(file->error);
    }
  }
  return first_error;
}

}  // namespace z2tools
