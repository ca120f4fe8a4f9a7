// SPDX-License-Identifier: Apache-2.0
#include "api/tls_records.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zeva2 {

namespace {

// Checks a caller's TLS record, converts it to the settings a TLS context is built from, and
// writes failure text into the caller's buffer. check_tls_record has to pass before settings_of
// runs, since the conversion does not look at pointers or lengths again.
constexpr std::uint32_t kMaxPem = 4194304;
constexpr std::size_t kMaxName = 255;
constexpr std::uint32_t kKnownFlags = Z2_EZOVEV_TLS_SYSTEM_TRUST | Z2_EZOVEV_TLS_PIN_SHA256;

// A zero length yields an empty span whatever the pointer holds.
std::span<const unsigned char> bytes(const std::uint8_t* data, std::uint32_t length) noexcept {
  if (length == 0) return {};
  return {data, length};
}

}  // namespace

TlsRecordFault check_tls_record(const z2_ezovev_tls_config& r) noexcept {
  // Comes first because a shorter record may end before the fields read below; a larger
  // struct_size is accepted.
  if (r.struct_size < sizeof(z2_ezovev_tls_config)) {
    return {"struct_size", "smaller than the record (88 bytes)"};
  }
  if ((r.flags & ~kKnownFlags) != 0) return {"flags", "unknown flag bits"};
  // Null is allowed. The scan stops after 256 bytes: a 255-byte name gives 255 and passes, any
  // longer one gives 256 and is refused.
  if (r.server_name != nullptr &&
      (r.server_name[0] == '\0' || ::strnlen(r.server_name, kMaxName + 1) > kMaxName)) {
    return {"server_name", "empty or longer than 255 bytes"};
  }
  const struct {
    const char* field;
    const std::uint8_t* data;
    std::uint32_t length;
  } texts[] = {{"ca_pem", r.ca_pem, r.ca_pem_length},
               {"cert_pem", r.cert_pem, r.cert_pem_length},
               {"key_pem", r.key_pem, r.key_pem_length}};
  for (const auto& text : texts) {
    if (text.length > 0 && text.data == nullptr) return {text.field, "null with a length"};
    if (text.length > kMaxPem) return {text.field, "longer than 4194304 bytes"};
  }
  // A pin alone does not satisfy this check.
  if (r.ca_pem_length == 0 && (r.flags & Z2_EZOVEV_TLS_SYSTEM_TRUST) == 0) {
    return {"ca_pem", "no trust anchors: give CA certificates or Z2_EZOVEV_TLS_SYSTEM_TRUST"};
  }
  if (r.cert_pem_length > 0 && r.key_pem_length == 0) {
    return {"key_pem", "a client certificate needs its key"};
  }
  if (r.key_pem_length > 0 && r.cert_pem_length == 0) {
    return {"cert_pem", "a key needs its client certificate"};
  }
  return {};
}

TlsSettings settings_of(const z2_ezovev_tls_config& r) noexcept {
  TlsSettings settings;
  settings.system_trust = (r.flags & Z2_EZOVEV_TLS_SYSTEM_TRUST) != 0;
  if (r.server_name != nullptr) settings.server_name = r.server_name;
  settings.ca_pem = bytes(r.ca_pem, r.ca_pem_length);
  settings.cert_pem = bytes(r.cert_pem, r.cert_pem_length);
  settings.key_pem = bytes(r.key_pem, r.key_pem_length);
  settings.pin_set = (r.flags & Z2_EZOVEV_TLS_PIN_SHA256) != 0;
  // Copied, unlike the PEM spans; without the flag the record's pin bytes are ignored.
  if (settings.pin_set) std::memcpy(settings.pin.data(), r.pin_sha256, settings.pin.size());
  return settings;
}

// A null buffer or a zero size sets both members to null and 0, which turns every append into a
// no-op.
ErrorText::ErrorText(char* buffer, std::uint32_t size) noexcept
    : buffer_(size == 0 ? nullptr : buffer), size_(buffer == nullptr ? 0 : size) {
  if (buffer_ != nullptr) buffer_[0] = '\0';
}

ErrorText& ErrorText::operator<<(std::string_view piece) noexcept {
  if (buffer_ == nullptr) return *this;
  // used_ never exceeds size_ - 1, so the subtraction cannot wrap. With size_ 8 and used_ 5, "abc"
  // is cut to "ab" and the NUL lands at index 7.
  const std::size_t take = std::min<std::size_t>(piece.size(), size_ - 1 - used_);
  std::memcpy(buffer_ + used_, piece.data(), take);
  used_ += static_cast<std::uint32_t>(take);
  buffer_[used_] = '\0';
  return *this;
}

ErrorText& ErrorText::operator<<(std::uint32_t number) noexcept {
  // A 32-bit number has at most 10 digits, so the conversion always fits.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace zeva2
