// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/bio.h>
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/status.hpp"

namespace zeva2 {

// The one file the library reads, and only for an endpoint that asks for the system's trust.
inline constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// One endpoint's TLS settings, as checked at the boundary; the bytes are the caller's and are
// only read while the context is built.
struct TlsSettings {
  bool system_trust = false;
  std::string_view server_name;  // empty: the endpoint's host
  std::span<const unsigned char> ca_pem;
  std::span<const unsigned char> cert_pem;
  std::span<const unsigned char> key_pem;
  bool pin_set = false;
  std::array<unsigned char, 32> pin{};
};

// Why a context could not be built: Status -1 (a PEM text that does not parse, a key that does
// not match), -3 (an allocation, OpenSSL's included) or -4 (the trust store unreadable), the
// record field at fault and OpenSSL's reason. Fixed storage: building it allocates nothing.
struct TlsRefusal {
  Status status = Status::Ok;
  const char* field = "";
  char reason[200] = {};
};

// What every connection of a TLS endpoint shares, built once at create and never changed: a
// private OpenSSL library context (no process-wide setting is touched), the client SSL_CTX with
// its trust anchors, name check, optional client certificate and protocol limits, the socket BIO
// method and the pin. Sessions only read it.
class TlsContext {
 public:
  // Null with `refusal` filled when the settings cannot be used. Throws std::bad_alloc.
  static std::unique_ptr<TlsContext> build(const TlsSettings& settings, const std::string& host,
                                           TlsRefusal& refusal);
  TlsContext() = default;
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ssl_context() const noexcept { return ssl_context_; }
  BIO_METHOD* bio_method() const noexcept { return bio_method_; }
  // The name sent as SNI; empty when the certificate is checked for an IP address.
  const std::string& sni_name() const noexcept { return sni_name_; }
  // SHA-256 of the DER SubjectPublicKeyInfo the server's certificate must carry, if pinned.
  const EVP_MD* pin_digest() const noexcept { return pin_digest_; }
  const std::array<unsigned char, 32>& pin() const noexcept { return pin_; }

 private:
  OSSL_LIB_CTX* library_ = nullptr;
  SSL_CTX* ssl_context_ = nullptr;
  BIO_METHOD* bio_method_ = nullptr;
  EVP_MD* pin_digest_ = nullptr;
  std::string sni_name_;
  std::array<unsigned char, 32> pin_{};
};

}  // namespace zeva2
