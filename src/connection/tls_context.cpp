// SPDX-License-Identifier: Apache-2.0
#include "connection/tls_context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "connection/tls_errors.hpp"
#include "connection/tls_socket_bio.hpp"

namespace zeva2 {

namespace {

// Keys are given unencrypted; OpenSSL's default would prompt on the terminal.
int refuse_passphrase(char*, int, int, void*) {
  // OpenSSL takes a negative length as an error, so an encrypted key fails to parse and build()
  // refuses key_pem.
  return -1;
}

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// PEM reading ends with this error both after the last block and in a text that has no block at
// all; the caller tells the two apart by its count.
bool is_end_of_pem(unsigned long error) noexcept {
  return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

// Builds one context; every OpenSSL failure goes through fail(), which tells an allocation
// failure (-3) from a refused input by what OpenSSL recorded since the scope began.
class Builder {
 public:
  Builder(TlsContext& context, TlsRefusal& refusal) : context_(context), refusal_(refusal) {}

  // Always returns false, so that a caller can return it directly. Without a `reason` the text
  // comes from OpenSSL's latest entry.
  bool fail(const char* field, Status status, const char* reason = nullptr) noexcept {
    // The latest entry is always the library's own: the caller's may sit before it.
    const unsigned long latest = ERR_peek_last_error();
    refusal_.field = field;
    if (reason != nullptr) {
      refusal_.reason[0] = '\0';
      append_text(refusal_.reason, sizeof refusal_.reason, reason);
    } else {
      copy_reason(latest, refusal_.reason, sizeof refusal_.reason);
    }
    // A failed allocation overrides the caller's status. allocation_failed() may empty the queue,
    // which is why the latest entry is read before this.
    refusal_.status = scope_.allocation_failed() ? Status::OutOfMemory : status;
    return false;
  }

  // Every certificate of a PEM text, in order; false when none was found or one is broken.
  template <typename Take>
  bool read_certificates(OSSL_LIB_CTX* library, std::span<const unsigned char> pem,
                         const char* field, Take&& take) {
    // The BIO reads the caller's bytes in place, so `pem` must outlive it.
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail(field, Status::OutOfMemory);
    int count = 0;
    for (;;) {
      // Made beforehand so that the certificate belongs to the private library context; the PEM
      // reader then fills this object instead of creating one in the default context.
      X509* raw = X509_new_ex(library, nullptr);
      if (raw == nullptr) return fail(field, Status::OutOfMemory);
      if (PEM_read_bio_X509(bio.get(), &raw, nullptr, nullptr) == nullptr) {
        X509_free(raw);
        const unsigned long error = ERR_peek_last_error();
        if (count > 0 && is_end_of_pem(error)) {
          // Running out of blocks is the normal end, so its entry is dropped. Popping also removes
          // the mark, and without a new one the scope's destructor would go on into the caller's
          // own errors.
          ERR_pop_to_mark();
          ERR_set_mark();
          return true;
        }
        return fail(field, Status::InvalidArgument,
                    count == 0 && is_end_of_pem(error) ? "no certificate found" : nullptr);
      }
      X509Ptr cert(raw);
      if (!take(std::move(cert), count)) return fail(field, Status::InvalidArgument);
      ++count;
    }
  }

  TlsContext& context_;
  TlsRefusal& refusal_;
  // Lives as long as the Builder, so the errors of a whole build are dropped together when build()
  // returns.
  OpenSslErrorScope scope_;
};

// Appends the whole file to `out`. On false, `error` holds the errno of the open, or EIO for a
// failed read, and `out` may hold a part of the file.
bool read_file(const char* path, std::vector<unsigned char>& out, int& error) {
  std::FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) {
    error = errno;
    return false;
  }
  unsigned char chunk[16384];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    try {
      out.insert(out.end(), chunk, chunk + n);
    } catch (...) {
      // Growing the vector can throw, and nothing else would close the file.
      std::fclose(file);
      throw;
    }
    // A short read means the end or an error, which ferror() tells apart below. A file of 20000
    // bytes takes two reads, 16384 and 3616; one of exactly 16384 needs a second read that returns
    // 0.
    if (n < sizeof chunk) break;
  }
  error = std::ferror(file) ? EIO : 0;
  std::fclose(file);
  return error == 0;
}

}  // namespace

// Also runs for a half-built context, since these functions accept null. The library context goes
// last because the digest and the SSL_CTX were made from it.
TlsContext::~TlsContext() {
  EVP_MD_free(pin_digest_);
  BIO_meth_free(bio_method_);
  SSL_CTX_free(ssl_context_);
  OSSL_LIB_CTX_free(library_);
}

std::unique_ptr<TlsContext> TlsContext::build(const TlsSettings& settings, const std::string& host,
                                              TlsRefusal& refusal) {
  // Each OpenSSL object is stored here as soon as it exists, so a refusal at a later step releases
  // them all through the destructor.
  auto context = std::make_unique<TlsContext>();
  Builder builder(*context, refusal);
  const auto refused = [&](const char* field, Status status, const char* reason = nullptr) {
    builder.fail(field, status, reason);
    return std::unique_ptr<TlsContext>();
  };

  context->library_ = OSSL_LIB_CTX_new();
  if (context->library_ == nullptr) return refused("", Status::OutOfMemory);
  SSL_CTX* ctx = SSL_CTX_new_ex(context->library_, nullptr, TLS_client_method());
  if (ctx == nullptr) return refused("", Status::OutOfMemory);
  context->ssl_context_ = ctx;
  context->bio_method_ = new_socket_bio_method();
  if (context->bio_method_ == nullptr) return refused("", Status::OutOfMemory);

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return refused("", Status::SystemError);
  }
  // Renegotiation is refused; TLS 1.3 key updates need no option. Partial writes let the token
  // go out as the socket takes it, like send() does.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // With a moving write buffer, a retried write may pass the same bytes from another address;
  // OpenSSL would otherwise refuse the retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // OpenSSL may now hold bytes while the socket has none left, so a reader must go on until it is
  // told to wait before it polls.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Without a callback OpenSSL's own verdict stands: a bad chain or name fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const auto add_anchor = [store](X509Ptr cert, int) {
    // The store takes its own reference, so `cert` still frees ours.
    return X509_STORE_add_cert(store, cert.get()) == 1;
  };
  if (!settings.ca_pem.empty() &&
      !builder.read_certificates(context->library_, settings.ca_pem, "ca_pem", add_anchor)) {
    // read_certificates() has already filled the refusal.
    return {};
  }
  // Adds to the anchors of ca_pem rather than replacing them. With neither source the store stays
  // empty and no server certificate would verify.
  if (settings.system_trust) {
    std::vector<unsigned char> bundle;
    int error = 0;
    if (!read_file(kSystemTrustStore, bundle, error)) {
      char reason[160] = "cannot read ";
      append_text(reason, sizeof reason, kSystemTrustStore);
      append_text(reason, sizeof reason, ": ");
      append_text(reason, sizeof reason, std::strerror(error));
      // The reason is spelled out because a failed file read leaves nothing in OpenSSL's queue.
      return refused("flags", Status::SystemError, reason);
    }
    if (!builder.read_certificates(context->library_, bundle, "flags", add_anchor)) return {};
  }

  // The certificate goes in before the key, which is checked against it. Without a certificate,
  // key_pem is not read.
  if (!settings.cert_pem.empty()) {
    const auto use_certificate = [ctx](X509Ptr cert, int index) {
      // The first is the client's own; the rest are the chain it presents.
      if (index == 0) return SSL_CTX_use_certificate(ctx, cert.get()) == 1;
      return SSL_CTX_add0_chain_cert(ctx, cert.release()) == 1;
    };
    if (!builder.read_certificates(context->library_, settings.cert_pem, "cert_pem",
                                   use_certificate)) {
      return {};
    }
    const BioPtr bio(
        BIO_new_mem_buf(settings.key_pem.data(), static_cast<int>(settings.key_pem.size())));
    if (!bio) return refused("key_pem", Status::OutOfMemory);
    const KeyPtr key(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, refuse_passphrase, nullptr,
                                                context->library_, nullptr));
    if (!key) return refused("key_pem", Status::InvalidArgument);
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      return refused("key_pem", Status::InvalidArgument, "key does not match the certificate");
    }
  }

  // The name the certificate must carry: a dotted IPv4 address is checked as an address and
  // never sent as SNI, which RFC 6066 keeps to host names.
  const std::string name = settings.server_name.empty() ? host : std::string(settings.server_name);
  // A refusal names the field that the name really came from.
  const char* name_field = settings.server_name.empty() ? "host" : "server_name";
  in_addr address{};
  // Still owned by the SSL_CTX. Each SSL made from it inherits these parameters, so the name is
  // set once for all sessions.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (::inet_pton(AF_INET, name.c_str(), &address) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return refused(name_field, Status::InvalidArgument);
    }
  } else {
    // A wildcard must be the whole label: *.example.com can match, w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
      return refused(name_field, Status::InvalidArgument);
    }
    // Set only on this branch; the handshake takes an empty name as the sign to send no SNI.
    context->sni_name_ = name;
  }

  if (settings.pin_set) {
    // A non-null digest is also what tells the handshake that a pin is set, so it must stay null
    // otherwise.
    context->pin_digest_ = EVP_MD_fetch(context->library_, "SHA256", nullptr);
    if (context->pin_digest_ == nullptr) return refused("pin_sha256", Status::OutOfMemory);
    context->pin_ = settings.pin;
  }
  return context;
}

}  // namespace zeva2
