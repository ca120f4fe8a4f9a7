// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/tls_context.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// A TLS record that fails its checks: the field at fault and why, both static texts.
struct TlsRecordFault {
  const char* field = nullptr;  // null: the record passed
  const char* reason = "";
};

// The checks of one TLS record, in field order; reads nothing behind a short struct_size and
// allocates nothing.
TlsRecordFault check_tls_record(const z2_ezovev_tls_config& record) noexcept;

// The settings of a record that passed its checks; the spans point into the caller's bytes.
TlsSettings settings_of(const z2_ezovev_tls_config& record) noexcept;

// The caller's `error` buffer of z2_ezovev_create_tls: pieces appended, cut to the size with
// the NUL always written; nothing allocates.
class ErrorText {
 public:
  ErrorText(char* buffer, std::uint32_t size) noexcept;
  ErrorText& operator<<(std::string_view piece) noexcept;
  ErrorText& operator<<(std::uint32_t number) noexcept;

 private:
  char* buffer_;
  std::uint32_t size_;
  std::uint32_t used_ = 0;
};

}  // namespace zeva2
