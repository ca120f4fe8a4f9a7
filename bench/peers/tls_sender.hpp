// SPDX-License-Identifier: Apache-2.0
// The benchmarks' sender over TLS or plain TCP: the server's end of one loopback connection that
// checks the receiver's token and then writes whole frames, either as fast as the connection takes
// them or one frame every 1/rate seconds. Both transports run the same loop with the same writes,
// so that a TLS row differs from its plain row only in the session. Also the certificates of a
// run, made with the openssl command in a temporary folder that is removed afterwards.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_common.hpp"

namespace z2bench {

// A CA and a server certificate for 127.0.0.1 signed by it (EC P-256 keys, as a deployment that
// cares about handshake cost would choose). Empty `error()` when they were made.
class RunCertificates {
 public:
  RunCertificates() {
    char pattern[] = "/tmp/z2-bench-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = pattern;
    const std::string d = "'" + dir_ + "'";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd " + d + " && openssl req -x509" + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=z2 bench CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req" +
        key + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" +
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext";
    const std::string command = "(" + script + ") > " + d + "/openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) {
      error_ = "the openssl command could not make the certificates (" + dir_ +
               "/openssl.log: " + read("openssl.log") + ")";
      return;
    }
    ca_pem_ = read("ca.pem");
    if (ca_pem_.empty()) error_ = "no CA certificate was written";
  }
  ~RunCertificates() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  RunCertificates(const RunCertificates&) = delete;
  RunCertificates& operator=(const RunCertificates&) = delete;

  const std::string& error() const noexcept { return error_; }
  const std::string& ca_pem() const noexcept { return ca_pem_; }
  std::string file(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string read(const char* name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
  std::string error_;
  std::string ca_pem_;
};

// The server side's TLS context: TLS 1.2 and 1.3, OpenSSL's default cipher choice.
class ServerContext {
 public:
  ServerContext(const std::string& cert_file, const std::string& key_file) {
    ctx_ = ::SSL_CTX_new(::TLS_server_method());
    if (ctx_ == nullptr) die("SSL_CTX_new failed");
    ::SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // Every run starts a fresh client, so no run may resume another's session.
    ::SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_num_tickets(ctx_, 0);
    if (::SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        ::SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      die("the server certificate or key did not load");
    }
  }
  ~ServerContext() { ::SSL_CTX_free(ctx_); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  SSL_CTX* get() const noexcept { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

// What the first TLS session of a run negotiated, for the tables.
struct SessionInfo {
  std::string protocol;
  std::string cipher;
};

// Frames of `payload` bytes to one receiver, over TLS when `tls` is given. `rate` 0 writes a
// batch of about one receive chunk of frames per call as fast as the connection takes it (as
// StreamSender does); otherwise one frame per write every 1/rate seconds (as the paced rows do).
class TransportSender {
 public:
  TransportSender(std::uint32_t payload, double rate, const ServerContext* tls)
      : batch_(build_batch(payload)),
        frame_bytes_(4 + static_cast<std::size_t>(payload)),
        gap_ns_(rate > 0 ? static_cast<std::int64_t>(1e9 / rate) : 0),
        tls_(tls) {}
  ~TransportSender() { stop(); }

  std::uint16_t port() const noexcept { return sender_.port(); }
  void start() {
    sender_.start([this] { run(); });
  }
  void stop() { sender_.stop(); }
  // Valid after stop().
  const SessionInfo& session() const noexcept { return session_; }
  // The sending thread's kernel id, once it runs (-1 before).
  pid_t tid() const noexcept { return tid_.load(); }

 private:
  void run() {
    tid_.store(own_tid());
    tight_timer_slack();
    Fd fd = tls_ == nullptr ? accept_receiver(sender_.listener()) : accept_tls(ssl_);
    const std::size_t size = gap_ns_ > 0 ? frame_bytes_ : batch_.size();
    std::int64_t next = now_ns();
    while (!sender_.stopping()) {
      if (!write_whole(fd.get(), batch_.data(), size)) break;  // the receiver went away
      if (gap_ns_ > 0) {
        next += gap_ns_;
        wait_until_ns(next);
      }
    }
    if (ssl_ != nullptr) {
      ::SSL_shutdown(ssl_);
      ::SSL_free(ssl_);
      ssl_ = nullptr;
    }
    ::shutdown(fd.get(), SHUT_WR);
  }

  // Writes all of `data`; the socket's 200 ms send time-out only lets a stop be seen.
  bool write_whole(int fd, const unsigned char* data, std::size_t size) {
    if (ssl_ == nullptr) {
      std::size_t done = 0;
      while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) {
            if (sender_.stopping()) return false;
            continue;
          }
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
    for (;;) {
      const int n = ::SSL_write(ssl_, data, static_cast<int>(size));
      if (n > 0) return true;  // without partial writes, a success wrote it all
      const int error = ::SSL_get_error(ssl_, n);
      if ((error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) && !sender_.stopping()) {
        continue;  // the same arguments again, as OpenSSL requires
      }
      ::ERR_clear_error();
      return false;
    }
  }

  Fd accept_tls(SSL*& ssl) {
    Fd fd = accept_within(sender_.listener(), 5000);
    if (fd.get() < 0) die("no receiver connected within 5 s");
    set_timeouts(fd.get(), 2000);
    set_nodelay(fd.get());
    ssl = ::SSL_new(tls_->get());
    if (ssl == nullptr || ::SSL_set_fd(ssl, fd.get()) != 1) die("SSL_new failed");
    if (::SSL_accept(ssl) != 1) {
      char reason[256];
      ::ERR_error_string_n(::ERR_get_error(), reason, sizeof reason);
      die(std::string("TLS handshake failed on the sender's side: ") + reason);
    }
    session_.protocol = ::SSL_get_version(ssl);
    session_.cipher = ::SSL_get_cipher_name(ssl);
    unsigned char token[kToken.size()];
    std::size_t done = 0;
    while (done < sizeof token) {
      const int n = ::SSL_read(ssl, token + done, static_cast<int>(sizeof token - done));
      if (n <= 0) die("receiver sent no token over TLS");
      done += static_cast<std::size_t>(n);
    }
    if (std::memcmp(token, kToken.data(), kToken.size()) != 0) die("receiver sent a wrong token");
    set_timeouts(fd.get(), 200);
    return fd;
  }

  std::vector<unsigned char> batch_;
  std::size_t frame_bytes_;
  std::int64_t gap_ns_;
  const ServerContext* tls_;
  SSL* ssl_ = nullptr;
  SessionInfo session_;
  std::atomic<pid_t> tid_{-1};
  SenderThread sender_;
};

}  // namespace z2bench
