// SPDX-License-Identifier: Apache-2.0
#include "common/pem_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace z2tools {

// Copies the file in 4 KiB chunks into wiping storage until a short read, then asks ferror whether
// that was the end or a failure; once open, the raw handle is closed by hand on each way out.
SecretBytes read_pem_file(const std::string& path, const char* option) {
  constexpr std::size_t kMaxPem = 4194304;
  const auto fail = [&](const std::string& why) {
    return std::runtime_error(std::string("cannot read ") + option + " file '" + path +
                              "': " + why);
  };
  // The "e" asks for close-on-exec, so a program started later does not inherit a descriptor for a
  // key file.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) throw fail(std::strerror(errno));
  SecretBytes bytes;
  std::uint8_t chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    try {
      bytes.append(chunk, n);
    } catch (...) {
      std::fclose(file);
      throw;
    }
    if (n < sizeof chunk) break;
    if (bytes.size() > kMaxPem) {
      std::fclose(file);
      throw fail("larger than 4 MiB");
    }
  }
  ::explicit_bzero(chunk, sizeof chunk);
  // Taken before fclose, after which the handle may no longer be used.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw fail(std::strerror(EIO));
  return bytes;
}

}  // namespace z2tools
