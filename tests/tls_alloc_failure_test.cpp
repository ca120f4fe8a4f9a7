// SPDX-License-Identifier: Apache-2.0
// OpenSSL's own allocations can fail too. An exception cannot pass through OpenSSL, so this
// binary gives OpenSSL allocation functions (CRYPTO_set_mem_functions, before its first
// allocation) that return null at the n-th call after arming: while create_tls parses the PEM
// texts and builds the TLS context (the result must be -3, never a crash, a leak, a -1 for a
// PEM text that is fine, or an error left on the caller's thread), and while a connection's
// handshake runs (the attempt ends with -3 and the endpoint connects on a later attempt).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "e2e_support.hpp"
#include "tls_server.hpp"
#include "zeva2_roz_ovudid.h"

// OpenSSL 3.0 itself leaks on some of its paths after a failed allocation (in
// OSSL_LIB_CTX_new and SSL_CTX_new_ex, for instance); this binary fails hundreds of them. The
// library's own blocks are still checked: only blocks that libcrypto allocated are left out.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so.3\n";
}

namespace {

std::atomic<long> countdown{-1};  // allocations left before the failing one; -1: disarmed
std::atomic<long> calls{0};       // allocations while armed or counting
std::atomic<long> failures{0};
// The test server's thread allocates through the same functions and is never failed.
std::atomic<std::thread::id> exempt{};

bool fail_now() {
  if (std::this_thread::get_id() == exempt.load(std::memory_order_relaxed)) return false;
  calls.fetch_add(1, std::memory_order_relaxed);
  if (countdown.load(std::memory_order_relaxed) >= 0 && countdown.fetch_sub(1) == 0) {
    failures.fetch_add(1);
    return true;
  }
  return false;
}

void* openssl_malloc(std::size_t size, const char*, int) {
  return fail_now() ? nullptr : std::malloc(size);
}
void* openssl_realloc(void* p, std::size_t size, const char*, int) {
  return fail_now() ? nullptr : std::realloc(p, size);
}
void openssl_free(void* p, const char*, int) {
  std::free(p);
}

// Before main, so that no OpenSSL allocation comes first.
const bool hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

struct Files {
  Files() {
    char pattern[] = "/tmp/z2-tls-alloc-XXXXXX";
    dir = ::mkdtemp(pattern);
    ok =
        std::system(("bash " Z2_SOURCE_DIR "/tests/tls/make_certificates.sh " + dir + " >/dev/null")
                        .c_str()) == 0;
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir;
  bool ok = false;
};

Files& files() {
  static Files f;
  return f;
}

class TlsAllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hooked) GTEST_SKIP() << "OpenSSL allocated before the hook could be set";
    if (!files().ok) GTEST_SKIP() << "the openssl command could not make certificates";
    ca = files().read("ca.pem");
    cert = files().read("client.pem");
    key = files().read("client.key");
    z2_ezovev_tls_config_init(&tls);
    tls.ca_pem = reinterpret_cast<const std::uint8_t*>(ca.data());
    tls.ca_pem_length = static_cast<std::uint32_t>(ca.size());
    tls.cert_pem = reinterpret_cast<const std::uint8_t*>(cert.data());
    tls.cert_pem_length = static_cast<std::uint32_t>(cert.size());
    tls.key_pem = reinterpret_cast<const std::uint8_t*>(key.data());
    tls.key_pem_length = static_cast<std::uint32_t>(key.size());
    tls.flags = Z2_EZOVEV_TLS_PIN_SHA256;
  }
  void TearDown() override { countdown.store(-1); }

  std::string ca, cert, key;
  z2_ezovev_tls_config tls{};
};

TEST_F(TlsAllocationFailure, EveryAllocationOfCreateCanFailWithOutOfMemory) {
  e2e::ClientBuilder builder;
  builder.endpoint(1, 9001);
  builder.tls = {&tls};
  // The first create also initialises OpenSSL, whose failures are remembered for the process:
  // it runs unarmed, and counts what a create allocates.
  {
    e2e::ClientHandle warm = builder.create();
    ASSERT_NE(warm.get(), nullptr) << builder.error;
  }
  calls.store(0);
  { e2e::ClientHandle counted = builder.create(); }
  const long total = calls.load();
  ASSERT_GT(total, 10);

  long out_of_memory = 0;
  // Every allocation of the first few hundred (the record's own checks and the context), then
  // a spread over the rest (most of them the provider's set-up in the private library context).
  for (long n = 0; n < total + 5; n += n < 600 ? 1 : 1 + total / 600) {
    z2_ezovev* handle = nullptr;
    ERR_clear_error();
    countdown.store(n);
    const z2_ezovev_result result = builder.try_create(&handle);
    countdown.store(-1);
    EXPECT_EQ(ERR_peek_error(), 0u) << "allocation " << n << " left an OpenSSL error";
    if (result == Z2_EZOVEV_OK) {
      EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
      continue;
    }
    EXPECT_EQ(result, Z2_EZOVEV_OUT_OF_MEMORY)
        << "allocation " << n << " of " << total << ": " << builder.error;
    EXPECT_EQ(handle, nullptr);
    ++out_of_memory;
  }
  // OpenSSL carries on past many failed allocations (caches, optional tables); the rest are
  // reported, with the retry of a refused context telling them from a bad input.
  EXPECT_GT(out_of_memory, 0);
}

TEST_F(TlsAllocationFailure, AHandshakeThatCannotAllocateEndsTheAttemptWithOutOfMemory) {
  zeva2::test::TlsServerOptions options{files().dir + "/server.pem", files().dir + "/server.key",
                                        "", 0};
  zeva2::test::TlsServer server(options, [](zeva2::test::TlsPeer& peer) {
    exempt.store(std::this_thread::get_id());
    peer.read_exact(1);
    peer.send(zeva2::test::sequence_frames(3, 10));
    peer.wait_closed_by_client(e2e::kHold);
  });
  tls.flags = 0;
  tls.cert_pem_length = 0;
  tls.key_pem_length = 0;
  // Count what one connection allocates, then fail each of a spread of them in turn.
  long total = 0;
  for (long n = -1; n < total; n = n < 8 ? n + 1 : n * 3 / 2) {
    e2e::Recorder recorder;
    e2e::ClientBuilder builder;
    builder.endpoint(1, server.port(), "t");
    builder.config.user_data = &recorder;
    builder.config.message_callback = &e2e::Recorder::on_message;
    builder.config.state_callback = &e2e::Recorder::on_state;
    builder.tls = {&tls};
    e2e::ClientHandle client = builder.create();
    ASSERT_NE(client.get(), nullptr) << builder.error;
    calls.store(0);
    failures.store(0);
    countdown.store(n);
    ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    ASSERT_TRUE(recorder.wait_messages(3)) << "allocation " << n << " kept the endpoint down";
    countdown.store(-1);
    ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
    if (n == -1) {
      total = calls.load();
      ASSERT_GT(total, 10);
      continue;
    }
    for (const e2e::Event& e : recorder.states()) {
      if (e.value != Z2_EZOVEV_STATE_DISCONNECTED) continue;
      // The client's own allocation failed: -3. The server may also see the broken handshake
      // first and end it, which the client then reports as a TLS failure or a reset.
      EXPECT_TRUE(e.code == Z2_EZOVEV_OUT_OF_MEMORY || e.code == Z2_EZOVEV_TLS_FAILED ||
                  e.code == ECONNRESET || e.code == 0)
          << "allocation " << n << ": code " << e.code;
    }
  }
}

}  // namespace
