// SPDX-License-Identifier: Apache-2.0
#include "connection/tls_session.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

#include "connection/socket_wait.hpp"
#include "connection/tls_context.hpp"
#include "connection/tls_errors.hpp"
#include "runtime/clock.hpp"
#include "zeva2_roz_ovudid.h"

namespace zeva2 {

TlsSession::TlsSession(const TlsContext& context, int socket) noexcept
    : Transport(socket), context_(context) {
  bio_state_.socket = socket;
}

TlsSession::~TlsSession() {
  SSL_free(ssl_);
  // The network thread's queue holds nothing of a finished session.
  ERR_clear_error();
}

// OpenSSL's SSL_get_error reads the thread's queue, so each call starts from an empty one; on
// the network thread the queue is the library's own.
void TlsSession::prepare() noexcept {
  ERR_clear_error();
  bio_state_.error = 0;
}

IoResult TlsSession::tls_failure(const char* reason) noexcept {
  reason_[0] = '\0';
  append_text(reason_, sizeof reason_, reason);
  return IoResult::failed(Z2_EZOVEV_TLS_FAILED);
}

// The server ended the stream without close_notify: a failure only if a frame was under way,
// which the receive loop knows; the reason is kept for that case.
IoResult TlsSession::cut_short() noexcept {
  tls_failure("unexpected eof while reading");
  return IoResult::end(false);
}

IoResult TlsSession::outcome_of(int returned) noexcept {
  switch (SSL_get_error(ssl_, returned)) {
    case SSL_ERROR_WANT_READ:
      return IoResult::wait(SocketEvent::Readable);
    case SSL_ERROR_WANT_WRITE:
      return IoResult::wait(SocketEvent::Writable);
    case SSL_ERROR_ZERO_RETURN:
      return IoResult::end(true);  // the peer's close_notify
    case SSL_ERROR_SYSCALL:
      if (bio_state_.error != 0) return IoResult::failed(bio_state_.error);
      if (bio_state_.eof && ERR_peek_error() == 0) return cut_short();
      break;
    default:
      break;
  }
  const unsigned long first = ERR_peek_error();
  if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return cut_short();
  }
  for (unsigned long error = first; error != 0; error = ERR_get_error()) {
    if (is_allocation_failure(error)) return IoResult::failed(Z2_EZOVEV_OUT_OF_MEMORY);
  }
  if (ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    // OpenSSL's reason for the chain or name, as it prints it: "hostname mismatch".
    tls_failure("certificate verify failed: ");
    append_text(reason_, sizeof reason_,
                X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
    return IoResult::failed(Z2_EZOVEV_TLS_FAILED);
  }
  copy_reason(first, reason_, sizeof reason_);
  return IoResult::failed(Z2_EZOVEV_TLS_FAILED);
}

StepResult TlsSession::handshake(std::uint32_t timeout_ms, const std::atomic<bool>& running) {
  const Deadline deadline = deadline_after_ms(timeout_ms);
  prepare();
  ssl_ = SSL_new(context_.ssl_context());
  BIO* bio = ssl_ == nullptr ? nullptr : BIO_new(context_.bio_method());
  if (bio == nullptr) {
    ERR_clear_error();
    return StepResult::failed(Z2_EZOVEV_OUT_OF_MEMORY);
  }
  BIO_set_data(bio, &bio_state_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  if (!context_.sni_name().empty() &&
      SSL_set_tlsext_host_name(ssl_, context_.sni_name().c_str()) != 1) {
    ERR_clear_error();
    return StepResult::failed(Z2_EZOVEV_OUT_OF_MEMORY);
  }

  for (;;) {
    if (!running.load()) return StepResult::stopped();
    prepare();
    const int returned = SSL_do_handshake(ssl_);
    if (returned == 1) break;
    IoResult io = outcome_of(returned);
    if (io.status == IoStatus::End) {
      if (io.clean_end) tls_failure("the server closed the session during the handshake");
      io = IoResult::failed(Z2_EZOVEV_TLS_FAILED);
    }
    if (io.status == IoStatus::Failed) return StepResult::failed(io.code);

    const Deadline now = MonotonicClock::now();
    if (now >= deadline) return StepResult::failed(ETIMEDOUT);
    const SocketWait wait = wait_socket_event(
        socket(), io.wait_for, static_cast<std::uint32_t>(poll_timeout_ms(deadline, now)), running);
    switch (wait.result) {
      case SocketWaitResult::Ready:
        continue;
      case SocketWaitResult::TimedOut:
        return StepResult::failed(ETIMEDOUT);
      case SocketWaitResult::Stopped:
        return StepResult::stopped();
      case SocketWaitResult::Failed:
        return StepResult::failed(wait.error);
    }
  }
  if (context_.pin_digest() != nullptr && !pin_matches()) {
    ERR_clear_error();
    return StepResult::failed(Z2_EZOVEV_TLS_FAILED);
  }
  return StepResult::done();
}

bool TlsSession::pin_matches() noexcept {
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf == nullptr) {
    tls_failure("no server certificate to check the pin against");
    return false;
  }
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const bool hashed = length > 0 && EVP_Digest(der, static_cast<std::size_t>(length), digest,
                                               &digest_length, context_.pin_digest(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed || digest_length != context_.pin().size()) {
    tls_failure("could not hash the server's public key");
    return false;
  }
  if (CRYPTO_memcmp(digest, context_.pin().data(), digest_length) != 0) {
    tls_failure("certificate pin mismatch");
    return false;
  }
  return true;
}

// Reads records until the buffer is full or the socket has nothing more, so that one call of
// the receive loop takes what one recv would have taken.
IoResult TlsSession::read(unsigned char* buffer, std::size_t size) noexcept {
  if (has_pending_) {
    has_pending_ = false;
    return pending_;
  }
  std::size_t got = 0;
  while (got < size) {
    prepare();
    std::size_t n = 0;
    const int returned = SSL_read_ex(ssl_, buffer + got, size - got, &n);
    if (returned == 1) {
      got += n;
      continue;
    }
    const IoResult io = outcome_of(returned);
    if (got == 0) return io;
    if (io.status != IoStatus::Wait) {
      pending_ = io;
      has_pending_ = true;
    }
    break;
  }
  return IoResult::data(got);
}

IoResult TlsSession::write(const unsigned char* data, std::size_t size) noexcept {
  prepare();
  std::size_t n = 0;
  if (SSL_write_ex(ssl_, data, size, &n) == 1) return IoResult::data(n);
  const IoResult io = outcome_of(0);
  // A session the server ended while the token was going out: as a send to a closed peer.
  return io.status == IoStatus::End ? IoResult::failed(EPIPE) : io;
}

}  // namespace zeva2
