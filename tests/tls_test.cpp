// SPDX-License-Identifier: Apache-2.0
// TLS endpoints end to end, through the C interface, against TLS servers on 127.0.0.1 that use
// certificates made for the run with the openssl command: verified streams, every refusal with
// its code, text and backoff, time-outs and stops in the handshake, truncation, key updates,
// renegotiation, and what create_tls refuses.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "fixture_server.hpp"
#include "tls_server.hpp"
#include "zeva2_roz_ovudid.h"
#include "zeva2_roz_ovudid.hpp"

namespace {

using e2e::ClientBuilder;
using e2e::ClientHandle;
using e2e::Event;
using e2e::Recorder;
using zeva2::test::Bytes;
using zeva2::test::FixtureServer;
using zeva2::test::Peer;
using zeva2::test::TlsPeer;
using zeva2::test::TlsServer;
using zeva2::test::TlsServerOptions;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// The certificates of the run, made once for the whole program.
class Certificates {
 public:
  // A function-local static, so the first caller builds the object and a second thread that
  // arrives meanwhile waits for it. The certificates are thus made on first use, not before main,
  // and a run that filters these tests out never starts the script.
  static Certificates& get() {
    static Certificates certificates;
    return certificates;
  }
  // Only the process that made them removes them: a forked child's exit must not.
  ~Certificates() {
    if (::getpid() != owner_) return;
    // The overload with an error_code reports a failed removal through its argument instead of
    // throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // Reads a file the first time it is asked for and answers from texts_ after that. The reference
  // stays good after the lock is gone, because std::map never moves its nodes on insert and
  // nothing here erases or changes an entry. The TLS records keep raw pointers into these strings,
  // so a container that moves its elements would leave them dangling. A file that cannot be opened
  // is cached as an empty text.
  const std::string& pem(const std::string& name) {
    const std::lock_guard lock(mutex_);
    auto found = texts_.find(name);
    if (found == texts_.end()) {
      std::ifstream in(file(name));
      found = texts_.emplace(name, std::string(std::istreambuf_iterator<char>(in), {})).first;
    }
    return found->second;
  }
  bool ok() const { return ok_; }

 private:
  Certificates() {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/z2-tls-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string command =
        "bash " Z2_SOURCE_DIR "/tests/tls/make_certificates.sh " + dir_ + " >/dev/null";
    // std::system gives 0 only if the shell ran and the script succeeded. Otherwise ok_ stays
    // false and TlsTest::SetUp skips the cases instead of failing them.
    ok_ = std::system(command.c_str()) == 0;
  }
  std::string dir_;
  // Taken while the object is built. A forked child inherits this value but gets another answer
  // from getpid, which is how the destructor tells the two apart.
  pid_t owner_ = ::getpid();
  bool ok_ = false;
  std::mutex mutex_;
  std::map<std::string, std::string> texts_;
};

// Gives the paths of the two files, not their texts, since the server loads them itself. Cases
// that need more set client_ca_file or max_version on the returned value before they start the
// server.
TlsServerOptions server_options(const std::string& cert, const std::string& key) {
  Certificates& c = Certificates::get();
  return TlsServerOptions{c.file(cert), c.file(key), "", 0};
}

// A TLS record that trusts `ca`; the PEM texts live as long as the program.
z2_ezovev_tls_config tls_record(const std::string& ca = "ca.pem") {
  z2_ezovev_tls_config tls;
  // The defaults must come first: init after the assignments below could overwrite them. The cases
  // build on these defaults and add flags, a name, a pin or a client certificate to the returned
  // copy.
  z2_ezovev_tls_config_init(&tls);
  const std::string& pem = Certificates::get().pem(ca);
  tls.ca_pem = reinterpret_cast<const std::uint8_t*>(pem.data());
  tls.ca_pem_length = static_cast<std::uint32_t>(pem.size());
  return tls;
}

// Points the record at the cached texts and copies nothing. It does not check that the two belong
// together, and TlsCreateTest uses that: it passes client.pem with server.key, and client.pem in
// the place of a key. The first reference survives the second pem call even when that call inserts
// an entry.
void set_client_certificate(z2_ezovev_tls_config& tls, const std::string& cert,
                            const std::string& key) {
  const std::string& cert_pem = Certificates::get().pem(cert);
  const std::string& key_pem = Certificates::get().pem(key);
  tls.cert_pem = reinterpret_cast<const std::uint8_t*>(cert_pem.data());
  tls.cert_pem_length = static_cast<std::uint32_t>(cert_pem.size());
  tls.key_pem = reinterpret_cast<const std::uint8_t*>(key_pem.data());
  tls.key_pem_length = static_cast<std::uint32_t>(key_pem.size());
}

// The same size and seed give the same bytes in each run, because the standard fixes the output of
// std::mt19937. The bytes take any value, zero included, so a token must be handled by its length
// and never as a C string. Size 0 gives an empty token.
std::string token_of(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string token(size, '\0');
  for (char& c : token) c = static_cast<char>(random() & 0xff);
  return token;
}

// Reads the token and compares it without ever printing it.
void expect_token(TlsPeer& peer, const std::string& token) {
  const Bytes got = peer.read_exact(token.size());
  // The cast matters where char is signed: a token byte 0x80 is -128 as a char and 128 as a
  // uint8_t, and without the cast the two would compare unequal after promotion. The form with
  // four iterators also compares the lengths.
  if (!std::equal(got.begin(), got.end(), token.begin(), token.end(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    throw std::runtime_error("the token differs");
  }
}

// The handler most cases use: token "t", five frames, then hold until the client closes.
void token_then_five_frames(TlsPeer& peer) {
  // The token is checked before anything is sent, so a client that delivers the five frames has
  // also sent the right token. The wait at the end keeps the server from closing first, which the
  // client would see as a disconnect.
  expect_token(peer, "t");
  peer.send(zeva2::test::sequence_frames(5, 10));
  peer.wait_closed_by_client(e2e::kHold);
}

// State changes with the time they arrived, for the backoff checks.
struct TimedState {
  std::uint32_t state;
  std::int32_t code;
  Clock::time_point at;
};

// Adds arrival times to what Recorder keeps. The callback is a static function that hides the
// base's, so the client has to be given TimedRecorder::on_state, with a TimedRecorder as its
// user_data; with Recorder::on_state, timed() would stay empty.
class TimedRecorder : public Recorder {
 public:
  static void on_state(void* user, std::uint32_t client_id, std::uint32_t state,
                       std::int32_t code) {
    auto* self = static_cast<TimedRecorder*>(user);
    {
      // The inner scope frees this lock before the base's callback runs, so the two are not held
      // together and no lock order has to be kept.
      const std::lock_guard lock(self->mutex_);
      self->timed_.push_back(TimedState{state, code, Clock::now()});
    }
    // The base hears of the change after timed_ has it. A test woken by the base's wait_state
    // therefore finds the state it waited for in timed(); the other order would leave a gap in
    // which it is absent.
    Recorder::on_state(user, client_id, state, code);
  }
  std::vector<TimedState> timed() const {
    const std::lock_guard lock(mutex_);
    return timed_;
  }
  // Keeps the order of the log lines and drops the other kinds of event. Some cases compare a
  // whole line, so they depend on the exact text, and others search for a part of one.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const Event& event : events()) {
      if (event.kind == Event::Log) out.push_back(event.text);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TimedState> timed_;
};

// Sets up endpoint 1 and the callbacks but no TLS record: until the caller fills builder.tls the
// endpoint is a plain one, which the plain cases use. The client holds a raw pointer to the
// recorder, so the recorder must outlive it. The tests declare the recorder before the client, and
// so it is destroyed after it.
ClientBuilder tls_builder(TimedRecorder& recorder, std::uint16_t port, const std::string& token,
                          const char* host = "127.0.0.1") {
  ClientBuilder builder;
  builder.endpoint_on(host, 1, port, token);
  builder.config.user_data = &recorder;
  builder.config.message_callback = &Recorder::on_message;
  builder.config.log_callback = &Recorder::on_log;
  builder.config.state_callback = &TimedRecorder::on_state;
  return builder;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may take the
    // certificate files for granted. The first test that gets here pays for making them.
    if (!Certificates::get().ok())
      GTEST_SKIP() << "the openssl command could not make certificates";
  }
};

// ---- verified streams --------------------------------------------------------------------

struct StreamCase {
  const char* name;
  bool polling;
  // 1048576 bytes cannot fit in one TLS record, which holds at most 16384 bytes of plain text: the
  // token takes 64 records or more, and the client has to carry on over many writes. With 0 the
  // server has no token to wait for and sends its frames at once.
  std::size_t token_size;
};

class TlsStreamTest : public TlsTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(TlsStreamTest, EveryFrameArrivesInOrderAndTheServerGetsTheWholeToken) {
  const StreamCase& c = GetParam();
  constexpr std::size_t kFrames = 2000;
  const std::string token = token_of(c.token_size, 7);
  // The token and the frames are built before the server because its handler holds references to
  // them. Locals are destroyed in reverse order, so the server goes first.
  const Bytes frames = zeva2::test::sequence_frames(kFrames, 100);
  TlsServer server(server_options("server.pem", "server.key"), [&](TlsPeer& peer) {
    expect_token(peer, token);
    peer.send(frames);
    peer.wait_closed_by_client(e2e::kHold);
  });
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), token);
  if (c.polling) builder.polling();
  const z2_ezovev_tls_config tls = tls_record();
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr) << builder.error;
  EXPECT_STREQ(builder.error, "");
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);

  std::vector<std::int64_t> sequence;
  if (c.polling) {
    std::uint8_t buffer[Z2_EZOVEV_MAX_PAYLOAD];
    while (sequence.size() < kFrames) {
      std::uint32_t length = 0;
      // Each read waits up to kWait for a message. A result other than OK, a time-out included,
      // ends the test here, so the loop cannot spin on a dead stream.
      const z2_ezovev_result r = z2_ezovev_read(client.get(), 1, buffer, sizeof buffer, &length,
                                                static_cast<std::uint32_t>(e2e::kWait.count()));
      ASSERT_EQ(r, Z2_EZOVEV_OK) << z2_ezovev_result_string(r);
      sequence.push_back(e2e::sequence_of(buffer, length));
    }
  } else {
    ASSERT_TRUE(recorder.wait_messages(kFrames));
    for (const e2e::Message& m : recorder.messages()) {
      sequence.push_back(e2e::sequence_of(m.payload.data(), m.payload.size()));
    }
  }
  // The numbers start at 0 and rise by one, so message i must carry i. A lost, repeated or swapped
  // frame breaks the match at the first place it touches. The code above has made sure that there
  // are at least kFrames entries.
  for (std::size_t i = 0; i < kFrames; ++i) ASSERT_EQ(sequence[i], static_cast<std::int64_t>(i));
  // Statistics count what the application got, not the bytes of the TLS records.
  EXPECT_EQ(e2e::stats_of(client.get(), 1).bytes_received, frames.size());
  EXPECT_EQ(e2e::stats_of(client.get(), 1).connected, 1u);
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  // One CONNECTED event here and one handshake at the server show that the frames came over a
  // single session. Without these checks a dropped session and a quiet reconnect could go
  // unnoticed.
  EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_CONNECTED), 1u);
  EXPECT_EQ(server.handshakes_done(), 1u);
  // GoogleTest evaluates the streamed text only when the expectation fails, which means that the
  // list has an entry, so front() is not called on an empty one.
  EXPECT_TRUE(server.handler_failures().empty()) << server.handler_failures().front();
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsStreamTest,
                         ::testing::Values(StreamCase{"Callback", false, 1048576},
                                           StreamCase{"Polling", true, 1048576},
                                           StreamCase{"NoToken", false, 0}),
                         e2e::CaseName());

// ---- refusals ----------------------------------------------------------------------------

enum class Peer_ { Tls, TlsWantsClientCert, Plain };

// One row of the table of refusals. The peer decides which server starts, ca and pin_of decide
// what the client trusts, and the rest is what each attempt must report.
struct RefusalCase {
  const char* name;
  Peer_ peer;
  const char* server_cert;  // for a TLS peer
  const char* server_key;
  // The host also selects the kind of name check. The same other.pem fails as a hostname mismatch
  // for localhost and as an IP address mismatch for 127.0.0.1.
  const char* host;
  const char* ca;      // the client's trust; null: a plain endpoint
  const char* pin_of;  // a certificate whose key the client pins
  // Expected both as the code of each DISCONNECTED state and as last_socket_error. It is 0 for the
  // plain endpoint, where the TLS server's closing of the connection looks like an ordinary one.
  std::int32_t code;
  const char* text;  // the last-error text after the client id's "client 1 "; "": none
};

class TlsRefusalTest : public TlsTest, public ::testing::WithParamInterface<RefusalCase> {};

// Lets the client run until its fourth disconnect, stops it, and then compares three views of the
// same attempts: the state codes, the accept times at the server, and the last-error text with the
// statistics. Four attempts have three sleeps between them, enough to see the delay double twice.
TEST_P(TlsRefusalTest, EachAttemptEndsWithItsCodeAndTextAndTheBackoffGrows) {
  const RefusalCase& c = GetParam();
  const std::string token = "a-token";
  std::optional<TlsServer> tls_server;
  std::optional<FixtureServer> plain_server;
  std::mutex accepts_mutex;
  std::vector<Clock::time_point> plain_accepts;
  std::uint16_t port = 0;
  if (c.peer == Peer_::Plain) {
    // Answers the token with frames, as a server of the plain protocol does.
    plain_server.emplace([&](Peer& peer) {
      {
        const std::lock_guard lock(accepts_mutex);
        plain_accepts.push_back(Clock::now());
      }
      peer.send(zeva2::test::sequence_frames(3, 10));
      peer.wait_closed_by_client(e2e::kHold);
    });
    port = plain_server->port();
  } else {
    TlsServerOptions options = server_options(c.server_cert, c.server_key);
    if (c.peer == Peer_::TlsWantsClientCert) {
      // In TLS 1.3 the client finishes its side of the handshake before the server has judged the
      // client's certificate. The refusal then arrives as an alert on a session that the client
      // takes for established, which is why that row expects "TLS session with" and the others
      // "TLS handshake with".
      options.client_ca_file = Certificates::get().file("ca.pem");
    }
    tls_server.emplace(options, [](TlsPeer& peer) {
      peer.send(zeva2::test::sequence_frames(3, 10));
      peer.wait_closed_by_client(e2e::kHold);
    });
    port = tls_server->port();
  }

  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, port, token, c.host);
  builder.config.reconnect_initial_delay_ms = 60;
  // The cap lies well above the longest sleep checked below, 240 ms, so it cannot cut the doubling
  // short.
  builder.config.reconnect_max_delay_ms = 2000;
  // The record is built even for a plain endpoint, with ca.pem as a stand-by, but it is attached
  // further down only if the case names a CA.
  z2_ezovev_tls_config tls = tls_record(c.ca == nullptr ? "ca.pem" : c.ca);
  if (c.pin_of != nullptr) {
    tls.flags |= Z2_EZOVEV_TLS_PIN_SHA256;
    // The pin is computed from the certificate text at run time because the keys are new in each
    // run. PinMismatch pins the key of other.pem against a server that shows server.pem, so the
    // chain is good and the pin alone causes the refusal.
    const auto pin = zeva2::test::spki_sha256(Certificates::get().pem(c.pin_of));
    std::copy(pin.begin(), pin.end(), tls.pin_sha256);
  }
  if (c.ca != nullptr) builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr) << builder.error;
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_state(1, Z2_EZOVEV_STATE_DISCONNECTED, 4));
  // The stop comes before the checks so that no further attempt changes the last error or the
  // statistics while they are read. There may be more than four disconnects by then, hence the
  // lower bounds on the counts.
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);

  std::vector<TimedState> disconnected;
  for (const TimedState& s : recorder.timed()) {
    if (s.state == Z2_EZOVEV_STATE_DISCONNECTED) disconnected.push_back(s);
  }
  ASSERT_GE(disconnected.size(), 4u);
  for (const TimedState& s : disconnected) EXPECT_EQ(s.code, c.code);
  // Sleeps of at least 60, 120 and 240 ms between attempts, as the server saw them arrive: the
  // delay doubles after every refusal (a connection that completed no frame is not stable).
  std::vector<Clock::time_point> accepts;
  if (tls_server) {
    accepts = tls_server->accept_times();
  } else {
    // The plain server is still alive and its handler writes this list from another thread, so it
    // is copied under the lock.
    const std::lock_guard lock(accepts_mutex);
    accepts = plain_accepts;
  }
  ASSERT_GE(accepts.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    // For i = 1 this is 60 << 0 = 60 ms, for i = 3 it is 60 << 2 = 240 ms. It is a lower bound
    // only: the attempt itself and a busy machine add to the gap, so an upper bound would make the
    // test unsteady.
    EXPECT_GE(accepts[i] - accepts[i - 1], Millis(60 << (i - 1))) << "sleep " << i;
  }
  EXPECT_EQ(recorder.messages().size(), 0u) << "a refused stream delivered messages";
  {
    // A plain endpoint's failures here are ordinary closes: no last-error text.
    std::string expected = c.text[0] == '\0' ? "" : std::string("client 1 ") + c.text;
    if (const auto at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(port));
    }
    EXPECT_EQ(e2e::last_error(client.get()), expected);
    EXPECT_EQ(e2e::stats_of(client.get(), 1).last_socket_error, c.code);
  }
  // The log must give the reason too: the searched text ends in a colon and a space, after the
  // number that stands for Z2_EZOVEV_TLS_FAILED. One such line is enough, and the case with code 0
  // has none to look for.
  if (c.code == Z2_EZOVEV_TLS_FAILED) {
    bool logged = false;
    for (const std::string& line : recorder.logs()) {
      logged = logged || line.find("socket_error=-106: ") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownCa", Peer_::Tls, "server.pem", "server.key", "127.0.0.1",
                    "rogue-ca.pem", nullptr, Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with 127.0.0.1:PORT failed: certificate verify failed: unable "
                    "to get local issuer certificate"},
        RefusalCase{"WrongName", Peer_::Tls, "other.pem", "other.key", "localhost", "ca.pem",
                    nullptr, Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with localhost:PORT failed: certificate verify failed: "
                    "hostname mismatch"},
        RefusalCase{"WrongIpAddress", Peer_::Tls, "other.pem", "other.key", "127.0.0.1", "ca.pem",
                    nullptr, Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with 127.0.0.1:PORT failed: certificate verify failed: IP "
                    "address mismatch"},
        RefusalCase{"Expired", Peer_::Tls, "expired.pem", "server.key", "127.0.0.1", "ca.pem",
                    nullptr, Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with 127.0.0.1:PORT failed: certificate verify failed: "
                    "certificate has expired"},
        RefusalCase{"SelfSigned", Peer_::Tls, "selfsigned.pem", "selfsigned.key", "127.0.0.1",
                    "ca.pem", nullptr, Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with 127.0.0.1:PORT failed: certificate verify failed: "
                    "self-signed certificate"},
        RefusalCase{"PinMismatch", Peer_::Tls, "server.pem", "server.key", "127.0.0.1", "ca.pem",
                    "other.pem", Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with 127.0.0.1:PORT failed: certificate pin mismatch"},
        RefusalCase{"PlainServer", Peer_::Plain, nullptr, nullptr, "127.0.0.1", "ca.pem", nullptr,
                    Z2_EZOVEV_TLS_FAILED,
                    "TLS handshake with 127.0.0.1:PORT failed: wrong version number"},
        RefusalCase{"TlsServerForAPlainEndpoint", Peer_::Tls, "server.pem", "server.key",
                    "127.0.0.1", nullptr, nullptr, 0, ""},
        RefusalCase{"ClientCertificateMissing", Peer_::TlsWantsClientCert, "server.pem",
                    "server.key", "127.0.0.1", "ca.pem", nullptr, Z2_EZOVEV_TLS_FAILED,
                    "TLS session with 127.0.0.1:PORT failed: tlsv13 alert certificate required"}),
    e2e::CaseName());

}  // namespace

namespace {

// ---- names, SNI and client certificates ---------------------------------------------------

struct NameCase {
  const char* name;
  const char* host;
  const char* server_name;  // the record's override; null: none
  const char* server_cert;
  const char* server_key;
  // Empty when the checked name is an IP address, because the server name extension carries host
  // names only.
  const char* sni;  // what the server sees
};

class TlsNameTest : public TlsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TlsNameTest, TheCheckedNameIsSentAsSniAndAnAddressNever) {
  const NameCase& c = GetParam();
  TlsServer server(server_options(c.server_cert, c.server_key), token_then_five_frames);
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), "t", c.host);
  z2_ezovev_tls_config tls = tls_record();
  tls.server_name = c.server_name;
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr) << builder.error;
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // Messages can arrive only after the certificate was accepted, so this wait is also the check
  // that verification passed. The server's view of the name is read after that, when the handshake
  // is surely over.
  ASSERT_TRUE(recorder.wait_messages(5)) << e2e::last_error(client.get());
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_EQ(server.last_server_name(), c.sni);
}

INSTANTIATE_TEST_SUITE_P(Names, TlsNameTest,
                         ::testing::Values(NameCase{"HostName", "localhost", nullptr, "server.pem",
                                                    "server.key", "localhost"},
                                           NameCase{"HostAddress", "127.0.0.1", nullptr,
                                                    "server.pem", "server.key", ""},
                                           NameCase{"OverriddenName", "127.0.0.1", "other.test",
                                                    "other.pem", "other.key", "other.test"},
                                           NameCase{"OverriddenAddress", "localhost", "127.0.0.1",
                                                    "server.pem", "server.key", ""}),
                         e2e::CaseName());

TEST_F(TlsTest, AClientCertificateOpensAServerThatRequiresOne) {
  TlsServerOptions options = server_options("server.pem", "server.key");
  // This makes the server ask for a client certificate, as in the refusal case
  // ClientCertificateMissing. The difference here is that the record carries one.
  options.client_ca_file = Certificates::get().file("ca.pem");
  TlsServer server(options, token_then_five_frames);
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), "t");
  z2_ezovev_tls_config tls = tls_record();
  set_client_certificate(tls, "client.pem", "client.key");
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr) << builder.error;
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // The test waits for messages and not for the CONNECTED state: under TLS 1.3 the client can be
  // connected before the server has refused its certificate, so that state alone would prove
  // nothing.
  ASSERT_TRUE(recorder.wait_messages(5)) << e2e::last_error(client.get());
}

TEST_F(TlsTest, APinOfTheServersKeyIsAccepted) {
  TlsServer server(server_options("server.pem", "server.key"), token_then_five_frames);
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), "t");
  z2_ezovev_tls_config tls = tls_record();
  // The flag turns the pin on and ca_pem stays set, so the chain and the pin both have to hold.
  // This is the counterpart of PinMismatch, which shows that a wrong pin is noticed.
  tls.flags |= Z2_EZOVEV_TLS_PIN_SHA256;
  const auto pin = zeva2::test::spki_sha256(Certificates::get().pem("server.pem"));
  std::copy(pin.begin(), pin.end(), tls.pin_sha256);
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr) << builder.error;
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_messages(5)) << e2e::last_error(client.get());
}

// A plain endpoint beside a TLS one: each keeps its own transport.
TEST_F(TlsTest, PlainAndTlsEndpointsOfOneClientBothDeliver) {
  TlsServer tls_server(server_options("server.pem", "server.key"), token_then_five_frames);
  FixtureServer plain_server(e2e::send_then_hold("p", zeva2::test::sequence_frames(5, 10)));
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, tls_server.port(), "t");
  builder.endpoint(2, plain_server.port(), "p");
  const z2_ezovev_tls_config tls = tls_record();
  // The entries go by position with the endpoints: the first belongs to endpoint 1, and the null
  // in second place leaves endpoint 2 plain. Swapping them would make each client side speak the
  // wrong protocol to its server.
  builder.tls = {&tls, nullptr};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr) << builder.error;
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // Each server sends five frames and then holds, so ten messages need both endpoints to deliver.
  ASSERT_TRUE(recorder.wait_messages(10)) << e2e::last_error(client.get());
}

// ---- time-outs and stops in the handshake --------------------------------------------------

TEST_F(TlsTest, AServerThatNeverAnswersTheHandshakeTimesOutWith110) {
  // The TCP connection succeeds and then nothing is answered, so the client hangs in the handshake
  // itself. This shows that connect_timeout_ms covers the handshake and not just the TCP connect.
  FixtureServer silent([](Peer& peer) { peer.stall(e2e::kHold); });
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, silent.port(), "t");
  builder.config.connect_timeout_ms = 300;
  const z2_ezovev_tls_config tls = tls_record();
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr);
  const auto started = Clock::now();
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_state(1, Z2_EZOVEV_STATE_DISCONNECTED));
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  const std::vector<TimedState> states = recorder.timed();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0].state, Z2_EZOVEV_STATE_CONNECTING);
  EXPECT_EQ(states[1].state, Z2_EZOVEV_STATE_DISCONNECTED);
  // 110 is ETIMEDOUT on Linux: a handshake that runs out of time reports the system's error number
  // and not Z2_EZOVEV_TLS_FAILED.
  EXPECT_EQ(states[1].code, 110);
  // A readiness wait polls in whole milliseconds and takes a poll that ends with a fraction
  // of one left for the time-out, so the end may come a little before the deadline.
  EXPECT_GE(states[1].at - started, 295ms);
  // The TCP connection was open the whole time, so this also shows that CONNECTED is not posted
  // before the handshake is done.
  EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_CONNECTED), 0u);
  const std::vector<std::string> logs = recorder.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "TLS handshake failed, socket_error=110"),
            logs.end());
}

TEST_F(TlsTest, AStopDuringTheHandshakeEndsItPromptlyAndPostsNoDisconnect) {
  e2e::Signal accepted;
  FixtureServer silent([&](Peer& peer) {
    accepted.set();
    peer.stall(e2e::kHold);
  });
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, silent.port(), "t");
  // Far above the 3000 ms allowed for the stop below, so a quick return cannot be the time-out
  // firing by chance.
  builder.config.connect_timeout_ms = 60000;
  const z2_ezovev_tls_config tls = tls_record();
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // Once the server has accepted, the client's TCP connection exists and the stop meets it in the
  // handshake phase. Without this wait the stop could come before the client had dialled, and the
  // test would check something else.
  ASSERT_TRUE(accepted.wait(e2e::kWait));
  const auto before = Clock::now();
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  EXPECT_LT(Clock::now() - before, 3000ms) << "the stop waited for the handshake time-out";
  // A stop that the caller asked for is not a lost connection: the endpoint goes to STOPPED, once,
  // with no DISCONNECTED on the way.
  EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_DISCONNECTED), 0u);
  EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_STOPPED), 1u);
}

// ---- how a session ends ---------------------------------------------------------------------

struct EndingCase {
  const char* name;
  // 0 ends the stream exactly between two frames, 2 ends it inside the next frame's header and 20
  // after that header, inside the frame.
  std::size_t extra_bytes;  // of the next frame, sent before the end
  bool close_notify;
  std::int32_t code;
  const char* log;
  // 1 where the end counts as a failure and 0 where it counts as a close by the peer. The test
  // also uses it to decide whether a last-error text is expected.
  std::uint64_t receive_errors;
};

class TlsEndingTest : public TlsTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(TlsEndingTest, AnUnannouncedEndMidFrameIsAReceiveErrorAndElseAPeerClose) {
  const EndingCase& c = GetParam();
  const Bytes frames = zeva2::test::sequence_frames(4, 50);
  // The third argument is the first sequence number, so this frame continues the four above, which
  // carry 0 to 3. Had the client delivered the cut frame, it would show up as a fifth message.
  const Bytes next = zeva2::test::sequence_frames(1, 50, 4);
  std::atomic<int> connections{0};
  TlsServer server(server_options("server.pem", "server.key"), [&](TlsPeer& peer) {
    // The client reconnects after the first session ends. Later connections are held open without
    // a frame; if they ran the script again, the client would deliver four more messages and count
    // another receive error, and the exact counts below would not hold.
    if (++connections > 1) {
      peer.wait_closed_by_client(e2e::kHold);
      return;
    }
    expect_token(peer, "t");
    peer.send(frames);
    peer.send(std::span(next).first(c.extra_bytes));
    if (c.close_notify) {
      peer.close_notify();
    } else {
      peer.cut();
    }
  });
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), "t");
  const z2_ezovev_tls_config tls = tls_record();
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_state(1, Z2_EZOVEV_STATE_DISCONNECTED));
  ASSERT_TRUE(recorder.wait_messages(4));
  ASSERT_EQ(z2_ezovev_stop(client.get()), Z2_EZOVEV_OK);
  const std::vector<Event> states = recorder.states();
  const auto first_disconnect = std::find_if(states.begin(), states.end(), [](const Event& e) {
    return e.value == Z2_EZOVEV_STATE_DISCONNECTED;
  });
  // The wait above has already seen a DISCONNECTED state, so the search finds one and the iterator
  // may be dereferenced.
  EXPECT_EQ(first_disconnect->code, c.code);
  const std::vector<std::string> logs = recorder.logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), c.log), logs.end()) << c.log;
  EXPECT_EQ(e2e::stats_of(client.get(), 1).receive_errors, c.receive_errors);
  EXPECT_EQ(recorder.messages().size(), 4u) << "a cut frame must not be delivered";
  if (c.receive_errors != 0) {
    EXPECT_EQ(e2e::last_error(client.get()),
              "client 1 TLS session with 127.0.0.1:" + std::to_string(server.port()) +
                  " failed: unexpected eof while reading");
  }
}

// Two facts decide the outcome: whether a frame was under way and whether the end was announced.
// Only a cut without close_notify inside a frame is an error. At a frame boundary a missing
// close_notify is taken for a normal close, and an announced end is a normal close even inside a
// frame, though the partial frame is dropped.
INSTANTIATE_TEST_SUITE_P(
    Endings, TlsEndingTest,
    ::testing::Values(
        EndingCase{"CutMidFrame", 20, false, Z2_EZOVEV_TLS_FAILED,
                   "receive failed, socket_error=-106: unexpected eof while reading", 1},
        EndingCase{"CutMidHeader", 2, false, Z2_EZOVEV_TLS_FAILED,
                   "receive failed, socket_error=-106: unexpected eof while reading", 1},
        EndingCase{"CutAtAFrameBoundary", 0, false, 0, "peer closed connection", 0},
        EndingCase{"CloseNotifyMidFrame", 20, true, 0, "peer closed connection", 0},
        EndingCase{"CloseNotifyAtAFrameBoundary", 0, true, 0, "peer closed connection", 0}),
    e2e::CaseName());

TEST_F(TlsTest, AKeyUpdateMidStreamIsAcceptedAndTheStreamGoesOn) {
  const Bytes first = zeva2::test::sequence_frames(300, 100);
  const Bytes second = zeva2::test::sequence_frames(300, 100, 300);
  TlsServer server(server_options("server.pem", "server.key"), [&](TlsPeer& peer) {
    expect_token(peer, "t");
    peer.send(first);
    for (int i = 0; i < 3; ++i) {
      peer.request_key_update();
      // Sends the second batch in three parts with a key update before each. The parts cover the
      // whole batch only if its size divides by 3, as it does for 300 frames of one size; a
      // remainder would never be sent and the wait for 600 messages would fail.
      peer.send(std::span(second).subspan(static_cast<std::size_t>(i) * second.size() / 3,
                                          second.size() / 3));
    }
    peer.wait_closed_by_client(e2e::kHold);
  });
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), "t");
  const z2_ezovev_tls_config tls = tls_record();
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  // The batches hold the numbers 0 to 299 and 300 to 599, so the loop below can compare each
  // message with its index across all three key changes.
  ASSERT_TRUE(recorder.wait_messages(600)) << e2e::last_error(client.get());
  const std::vector<e2e::Message> messages = recorder.messages();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(e2e::sequence_of(messages[i].payload.data(), messages[i].payload.size()),
              static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(Recorder::count(recorder.events(), 1, Z2_EZOVEV_STATE_DISCONNECTED), 0u);
}

TEST_F(TlsTest, ARenegotiationRequestIsRefused) {
  TlsServerOptions options = server_options("server.pem", "server.key");
  // Renegotiation exists up to TLS 1.2 and was removed in 1.3, so the session has to be held to
  // 1.2 for the request to be possible.
  options.max_version = TLS1_2_VERSION;
  std::mutex mutex;
  std::string server_saw;
  e2e::Signal answered;
  TlsServer server(options, [&](TlsPeer& peer) {
    expect_token(peer, "t");
    peer.send(zeva2::test::sequence_frames(5, 10));
    if (!peer.request_renegotiation()) throw std::runtime_error("no HelloRequest went out");
    // These frames carry on at number 5, after the request is out. The test waits for ten
    // messages, so it passes only if the client goes on reading after it has turned the request
    // down.
    peer.send(zeva2::test::sequence_frames(5, 10, 5));
    // The client's answer: a no_renegotiation alert, which ends this server's session.
    std::string reason = "the client renegotiated";
    try {
      // After the token the client has no more data to send, so the read is expected to end in an
      // exception whose text names the alert. If a byte did arrive, reason would keep its first
      // value and the check at the end would print it.
      peer.read_exact(1);
    } catch (const std::exception& failure) {
      reason = failure.what();
    }
    {
      const std::lock_guard lock(mutex);
      server_saw = reason;
    }
    answered.set();
    peer.wait_closed_by_client(e2e::kHold);
  });
  TimedRecorder recorder;
  ClientBuilder builder = tls_builder(recorder, server.port(), "t");
  const z2_ezovev_tls_config tls = tls_record();
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  ASSERT_NE(client.get(), nullptr);
  ASSERT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
  ASSERT_TRUE(recorder.wait_messages(10)) << e2e::last_error(client.get());
  ASSERT_TRUE(answered.wait(e2e::kWait));
  // The signal is set after server_saw is written, so the text is there by now. The lock is
  // declared last and is therefore released first, before the client and the server are torn down:
  // a handler that still needs the mutex then cannot block the server's end.
  const std::lock_guard lock(mutex);
  EXPECT_NE(server_saw.find("no renegotiation"), std::string::npos) << server_saw;
}

}  // namespace

namespace {

// ---- what create_tls refuses ------------------------------------------------------------------

const std::string kGarbage =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
    "-----END CERTIFICATE-----\n";
// At namespace scope because the records store a pointer to the text. A string local to one of the
// lambdas below would be gone before create reads it.
const std::string kNoPem = "no PEM here";

struct CreateCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and use just
  // globals and the certificate cache.
  void (*change)(z2_ezovev_tls_config&);
  z2_ezovev_result result;
  const char* error;  // for the TLS record of the second endpoint
};

// Takes the two fields by reference and sets them together, so that pointer and length cannot
// drift apart. The text is not copied and has to outlive the record.
void set_text(const std::uint8_t*& data, std::uint32_t& length, const std::string& text) {
  data = reinterpret_cast<const std::uint8_t*>(text.data());
  length = static_cast<std::uint32_t>(text.size());
}

class TlsCreateTest : public TlsTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(TlsCreateTest, TheErrorTextNamesTheEndpointAndTheField) {
  const CreateCase& c = GetParam();
  ClientBuilder builder;
  // Two endpoints, with the fault in the second, so that the text must say endpoints[1]. With a
  // single endpoint, an index fixed at 0 would pass unnoticed.
  builder.endpoint(1, 9001).endpoint(2, 9002);
  const z2_ezovev_tls_config good = tls_record();
  z2_ezovev_tls_config bad = tls_record();
  c.change(bad);
  builder.tls = {&good, &bad};
  // Starts as a pointer that is not null and is never followed. The null expected below therefore
  // shows that a failed create writes to the handle, and does not just leave it alone.
  z2_ezovev* handle = reinterpret_cast<z2_ezovev*>(&builder);
  EXPECT_EQ(builder.try_create(&handle), c.result);
  EXPECT_EQ(handle, nullptr);
  EXPECT_STREQ(builder.error, c.error);
}

// The rows sit just past the limits: 87 for a record of 88 bytes, 4194305 for a text of at most
// 4194304. TooLong changes only the length and the real text is much shorter, so the length has to
// be refused before the text is read, or the read would run past its end.
INSTANTIATE_TEST_SUITE_P(
    Refused, TlsCreateTest,
    ::testing::Values(
        CreateCase{"ShortRecord", [](z2_ezovev_tls_config& r) { r.struct_size = 87; },
                   Z2_EZOVEV_INVALID_ARGUMENT,
                   "endpoints[1].tls.struct_size: smaller than the record (88 bytes)"},
        CreateCase{"UnknownFlag", [](z2_ezovev_tls_config& r) { r.flags = 4; },
                   Z2_EZOVEV_INVALID_ARGUMENT, "endpoints[1].tls.flags: unknown flag bits"},
        CreateCase{"EmptyServerName", [](z2_ezovev_tls_config& r) { r.server_name = ""; },
                   Z2_EZOVEV_INVALID_ARGUMENT,
                   "endpoints[1].tls.server_name: empty or longer than 255 bytes"},
        CreateCase{"NullWithALength",
                   [](z2_ezovev_tls_config& r) {
                     // A null pointer is fine with length 0, which means that the field is not
                     // given; with 5 the two contradict each other. Only the certificate is
                     // changed, so the CA text stays valid and cannot be the reason.
                     r.cert_pem = nullptr;
                     r.cert_pem_length = 5;
                   },
                   Z2_EZOVEV_INVALID_ARGUMENT, "endpoints[1].tls.cert_pem: null with a length"},
        CreateCase{"TooLong", [](z2_ezovev_tls_config& r) { r.ca_pem_length = 4194305; },
                   Z2_EZOVEV_INVALID_ARGUMENT,
                   "endpoints[1].tls.ca_pem: longer than 4194304 bytes"},
        CreateCase{"NoTrust",
                   [](z2_ezovev_tls_config& r) {
                     // Both fields are cleared, or the case would be refused as a null with a
                     // length. With no flag set either, nothing is left to verify a server
                     // against.
                     r.ca_pem = nullptr;
                     r.ca_pem_length = 0;
                   },
                   Z2_EZOVEV_INVALID_ARGUMENT,
                   "endpoints[1].tls.ca_pem: no trust anchors: give CA certificates or "
                   "Z2_EZOVEV_TLS_SYSTEM_TRUST"},
        CreateCase{"CertificateWithoutKey",
                   [](z2_ezovev_tls_config& r) {
                     // The key fields keep their defaults, so the complaint names key_pem, the
                     // missing half, and not the certificate that was given.
                     set_text(r.cert_pem, r.cert_pem_length, Certificates::get().pem("client.pem"));
                   },
                   Z2_EZOVEV_INVALID_ARGUMENT,
                   "endpoints[1].tls.key_pem: a client certificate needs its key"},
        CreateCase{"NoPemAtAll",
                   [](z2_ezovev_tls_config& r) { set_text(r.ca_pem, r.ca_pem_length, kNoPem); },
                   Z2_EZOVEV_INVALID_ARGUMENT, "endpoints[1].tls.ca_pem: no certificate found"},
        CreateCase{"BrokenCertificate",
                   [](z2_ezovev_tls_config& r) { set_text(r.ca_pem, r.ca_pem_length, kGarbage); },
                   Z2_EZOVEV_INVALID_ARGUMENT, "endpoints[1].tls.ca_pem: ASN1 lib"},
        CreateCase{
            "KeyOfAnotherCertificate",
            [](z2_ezovev_tls_config& r) { set_client_certificate(r, "client.pem", "server.key"); },
            Z2_EZOVEV_INVALID_ARGUMENT,
            "endpoints[1].tls.key_pem: key does not match the certificate"},
        CreateCase{
            "NotAKey",
            [](z2_ezovev_tls_config& r) { set_client_certificate(r, "client.pem", "client.pem"); },
            Z2_EZOVEV_INVALID_ARGUMENT, "endpoints[1].tls.key_pem: unsupported"}),
    e2e::CaseName());

TEST_F(TlsTest, TheErrorTextIsCutToTheBufferAndEmptyOnSuccess) {
  z2_ezovev_config config;
  z2_ezovev_config_init(&config);
  z2_ezovev_endpoint_config endpoint;
  z2_ezovev_endpoint_config_init(&endpoint);
  endpoint.host = "127.0.0.1";
  endpoint.port = 9001;
  config.endpoints = &endpoint;
  config.endpoint_count = 1;
  z2_ezovev_tls_config tls = tls_record();
  tls.flags = 8;
  const z2_ezovev_tls_config* records[] = {&tls};
  z2_ezovev* handle = nullptr;
  // One byte more than the size of 10 passed in the first call. The extra byte, error[10], keeps
  // its 'x' unless create writes too far.
  char error[11];
  std::memset(error, 'x', sizeof error);
  EXPECT_EQ(z2_ezovev_create_tls(&config, records, &handle, error, 10), Z2_EZOVEV_INVALID_ARGUMENT);
  // The full text starts with "endpoints[0]". A size of 10 leaves room for the nine letters of
  // "endpoints" and the closing zero, so the cut text is still a proper C string.
  EXPECT_STREQ(error, "endpoints");
  EXPECT_EQ(error[10], 'x') << "wrote past error_size";
  // No buffer at all is fine, and a size of 0 touches nothing.
  EXPECT_EQ(z2_ezovev_create_tls(&config, records, &handle, nullptr, 100),
            Z2_EZOVEV_INVALID_ARGUMENT);
  error[0] = 'x';
  EXPECT_EQ(z2_ezovev_create_tls(&config, records, &handle, error, 0), Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(error[0], 'x');
  EXPECT_EQ(z2_ezovev_create_tls(&config, records, nullptr, error, sizeof error),
            Z2_EZOVEV_INVALID_ARGUMENT);

  tls.flags = 0;
  ASSERT_EQ(z2_ezovev_create_tls(&config, records, &handle, error, sizeof error), Z2_EZOVEV_OK);
  // The buffer was written to by the calls above, so an empty string shows that success clears it
  // and a caller never reads an old error.
  EXPECT_STREQ(error, "");
  EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
  // A null array, and null entries, are plain endpoints: create_tls creates as create does.
  const z2_ezovev_tls_config* none[] = {nullptr};
  using TlsArray = const z2_ezovev_tls_config* const*;
  // The casts give both entries the same type, which a braced list in a range-for needs: an array
  // that holds a null, and no array at all. Each turn destroys its client before the next
  // overwrites the handle.
  for (TlsArray tls_array : {static_cast<TlsArray>(none), static_cast<TlsArray>(nullptr)}) {
    ASSERT_EQ(z2_ezovev_create_tls(&config, tls_array, &handle, error, sizeof error), Z2_EZOVEV_OK);
    EXPECT_EQ(z2_ezovev_destroy(handle), Z2_EZOVEV_OK);
  }
  config.endpoint_count = 0;
  EXPECT_EQ(z2_ezovev_create_tls(&config, records, &handle, error, sizeof error),
            Z2_EZOVEV_INVALID_ARGUMENT);
  // This time the whole buffer of 11 is offered, so ten characters and the closing zero fit. The
  // prefix is config and not endpoints, because the fault is in the outer record.
  EXPECT_STREQ(error, "config: re");
}

TEST_F(TlsTest, TheSystemTrustStoreIsReadOnceAtCreate) {
  if (::access("/etc/ssl/certs/ca-certificates.crt", R_OK) != 0) {
    GTEST_SKIP() << "no readable system trust store here";
  }
  ClientBuilder builder;
  builder.endpoint(1, 9001);
  z2_ezovev_tls_config tls;
  z2_ezovev_tls_config_init(&tls);
  // The flag alone must satisfy the demand for trust anchors: ca_pem stays unset, which the
  // NoTrust case shows to be refused without it. The client is created but not started, so nothing
  // is dialled.
  tls.flags = Z2_EZOVEV_TLS_SYSTEM_TRUST;
  builder.tls = {&tls};
  ClientHandle client = builder.create();
  EXPECT_NE(client.get(), nullptr) << builder.error;
}

// The caller's own OpenSSL errors stay, and the library leaves none of its own behind.
TEST_F(TlsTest, CreateLeavesTheCallersOpenSslErrorQueueAsItFoundIt) {
  ClientBuilder builder;
  builder.endpoint(1, 9001);
  z2_ezovev_tls_config tls = tls_record();
  set_text(tls.ca_pem, tls.ca_pem_length, kGarbage);
  builder.tls = {&tls};
  z2_ezovev* handle = nullptr;

  // Empties this thread's queue first, so that whatever the peek below finds was left by the
  // library. The broken CA text makes sure that OpenSSL did raise errors during the create.
  ERR_clear_error();
  EXPECT_EQ(builder.try_create(&handle), Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the library left an error on the caller's thread";

  ERR_raise(ERR_LIB_USER, 42);
  // Peeks and does not get, since getting would take the entry out of the queue that the next
  // create has to preserve.
  const unsigned long callers = ERR_peek_last_error();
  EXPECT_EQ(builder.try_create(&handle), Z2_EZOVEV_INVALID_ARGUMENT);
  // The reason must be that of the broken certificate. A library that read the front of the queue
  // without care would report the caller's older error here.
  EXPECT_STREQ(builder.error, "endpoints[0].tls.ca_pem: ASN1 lib");
  // ERR_get_error removes the oldest entry. The first call has to return the caller's own error
  // and the second 0, so the entry was neither lost nor joined by another.
  EXPECT_EQ(ERR_get_error(), callers);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace

namespace {

// ---- the process around a TLS client --------------------------------------------------------

// main returns (exit runs OpenSSL's cleanup) while a TLS client's network thread still reads.
// A program of its own: a fork of this threaded test would not be a fair process.
TEST_F(TlsTest, TheProcessExitsCleanlyWhileATlsClientRuns) {
  TlsServer server(server_options("server.pem", "server.key"), [](TlsPeer& peer) {
    expect_token(peer, "t");
    // Frames keep flowing so that the client is inside OpenSSL when the process exits.
    const Bytes frames = zeva2::test::sequence_frames(50, 100);
    try {
      // Up to 100000 frames, while the child returns from main after its first 100 messages. The
      // child's exit breaks the connection and makes send throw; that is the expected end, so the
      // exception is swallowed and does not count as a handler failure.
      for (int i = 0; i < 2000; ++i) peer.send(frames);
    } catch (const std::exception&) {
    }
  });
  const std::string command = std::string(Z2_TLS_EXIT_CHILD) + " " + std::to_string(server.port()) +
                              " " + Certificates::get().file("ca.pem");
  // Blocks until the child is gone, while the server works on its own thread. The child gives up
  // after 30 seconds without enough messages, so this does not hang on a silent stream.
  const int status = std::system(command.c_str());
  // If the shell replaced itself with the child, a crash shows up here as a signal. If the shell
  // stayed as its parent, it turns the signal into a status that is not 0, and the next line
  // catches it. The statuses 2 to 5 are the child's own reports of a failed set-up.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- what the wire shows --------------------------------------------------------------------

class Capture {
 public:
  // Starts tcpdump on the loopback interface for one port and returns when it listens or after ten
  // seconds. The caller has to check ready() and must open the session after that, or the first
  // packets would be missing.
  explicit Capture(std::uint16_t port) : port_(port) {
    char pattern[] = "/tmp/z2-tls-capture-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    file_ = dir_ + "/session.pcap";
    // -Z root: Debian's tcpdump would otherwise write as its own user, into a directory it
    // cannot enter.
    const std::string command = "exec tcpdump -i lo -n -U --immediate-mode -B 65536 -Z root -w " +
                                file_ + " port " + std::to_string(port) + " 2>" + dir_ + "/log";
    // The command string is complete before the fork, so the child has nothing to allocate: in a
    // process with other threads, a lock of the allocator could be held for good in the copy. The
    // "exec" in the command lets tcpdump take over the shell's process, so that pid_ is tcpdump
    // itself and the destructor's signal reaches it.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      // Reached only if the shell could not be started. _exit skips the destructors and exit
      // handlers of the parent that the child holds copies of.
      _exit(127);
    }
    // tcpdump says "listening on" once its filter is in place.
    ready_ =
        e2e::eventually([&] { return log().find("listening on") != std::string::npos; }, 10000ms);
  }
  ~Capture() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process that this user may
    // signal. The wait after the signal reaps tcpdump, so it has stopped writing when the
    // directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return ready_; }
  // Ends the capture once a datagram sent last is in the file (tcpdump writes in arrival
  // order, so the whole session is too), and returns every byte of the file; nullopt when the
  // marker never arrived.
  std::optional<std::string> finish() {
    const std::string marker = "end-of-session-marker";
    // The filter names a port and no protocol, so a UDP datagram to the same number is captured
    // along with the TCP session. Nobody needs to receive it, since tcpdump sees it on the
    // interface.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(udp, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof address);
    ::close(udp);
    std::string bytes;
    const bool complete = e2e::eventually(
        [&] {
          // Reads the whole file again on each try, because tcpdump is still adding to it. A file
          // that does not exist yet reads as empty, and the search goes on.
          bytes = read();
          return bytes.find(marker) != std::string::npos;
        },
        10000ms);
    if (!complete) return std::nullopt;
    return bytes;
  }

 private:
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string log() const {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::uint16_t port_;
  std::string dir_;
  std::string file_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Whether any 12-byte piece of `token` shows up in `capture`, at any offset.
bool holds_token_bytes(const std::string& capture, const std::string& token) {
  // Looks at overlapping pieces: for a token of 4096 bytes the starts run from 0 to 4084. A
  // visible run of 12 bytes is found wherever it begins, even if packet borders cut the token
  // elsewhere, while 12 random bytes are most unlikely to match by chance. A token shorter than 12
  // bytes has no piece and gives false.
  constexpr std::size_t kPiece = 12;
  for (std::size_t at = 0; at + kPiece <= token.size(); at += 1) {
    if (capture.find(std::string_view(token).substr(at, kPiece)) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TlsTest, ACaptureOfATlsSessionHoldsNoByteSequenceOfTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
  if (std::system("command -v tcpdump >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tcpdump is not installed (scripts/deps installs it)";
  }
  const std::string token = token_of(4096, 11);
  // Runs one session under capture, over TLS or plain, and returns the bytes of the capture file.
  // It gives nullopt if tcpdump never got ready or the end marker did not turn up; the caller
  // decides what that means.
  const auto session = [&](bool over_tls) {
    std::optional<TlsServer> tls_server;
    std::optional<FixtureServer> plain_server;
    std::uint16_t port = 0;
    if (over_tls) {
      tls_server.emplace(server_options("server.pem", "server.key"), [&](TlsPeer& peer) {
        expect_token(peer, token);
        peer.send(zeva2::test::sequence_frames(5, 10));
        peer.wait_closed_by_client(e2e::kHold);
      });
      port = tls_server->port();
    } else {
      plain_server.emplace(e2e::send_then_hold(token, zeva2::test::sequence_frames(5, 10)));
      port = plain_server->port();
    }
    Capture capture(port);
    // The empty optional is spelled out because both return statements of the lambda must have the
    // same type, which a bare std::nullopt would not.
    if (!capture.ready()) return std::optional<std::string>();
    TimedRecorder recorder;
    ClientBuilder builder = tls_builder(recorder, port, token);
    const z2_ezovev_tls_config tls = tls_record();
    if (over_tls) builder.tls = {&tls};
    ClientHandle client = builder.create();
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // lambda that returns one.
    EXPECT_EQ(z2_ezovev_start(client.get()), Z2_EZOVEV_OK);
    EXPECT_TRUE(recorder.wait_messages(5));
    // Destroys the client before the marker is sent, so the packets that end the session come
    // ahead of the marker and are in the file too.
    client.reset();
    return capture.finish();
  };
  // The same capture of a plain session does show the token: the check can see one.
  const std::optional<std::string> plain = session(false);
  // A failed capture of the plain session says something about the machine, so the test is
  // skipped. After it has worked once, the same failure with TLS is an error.
  if (!plain) GTEST_SKIP() << "tcpdump could not capture on lo here";
  ASSERT_TRUE(holds_token_bytes(*plain, token)) << "the capture missed the plain session";
  const std::optional<std::string> tls = session(true);
  ASSERT_TRUE(tls.has_value()) << "the capture of the TLS session did not complete";
  // An empty or nearly empty capture would pass the last check for the wrong reason. The session
  // carries the whole token in encrypted form, so its capture must be larger than the token.
  EXPECT_GT(tls->size(), token.size()) << "the capture missed the TLS session";
  EXPECT_FALSE(holds_token_bytes(*tls, token));
}

}  // namespace

namespace {

// ---- the C++ wrapper -----------------------------------------------------------------------

TEST_F(TlsTest, TheWrappersTlsEndpointVerifiesAndReportsWhatItRefused) {
  TlsServer server(server_options("server.pem", "server.key"), token_then_five_frames);
  // Counted on the client's thread and read on the test's, hence atomic. It is declared before the
  // client, whose callback holds a reference to it.
  std::atomic<int> received{0};
  zeva2_roz_ovudid::Config config;
  config
      .endpoint(1, "localhost", server.port(), {'t'},
                zeva2_roz_ovudid::Tls().ca_pem(Certificates::get().pem("ca.pem")))
      .on_message([&](std::uint32_t, const std::uint8_t*, std::uint32_t) { ++received; });
  zeva2_roz_ovudid::Client client(config);
  ASSERT_TRUE(client.created()) << client.creation_error();
  EXPECT_EQ(client.creation_error(), "");
  ASSERT_TRUE(client.start());
  // Waits for exactly five: a sixth message that came in before a poll saw the five would keep the
  // condition false and fail the test.
  EXPECT_TRUE(e2e::eventually([&] { return received.load() == 5; }));

  // The key of server.pem, paired below with client.pem. Both texts are good by themselves, so the
  // refusal can come only from comparing the two.
  const std::string& key = Certificates::get().pem("server.key");
  zeva2_roz_ovudid::Config refused;
  refused.endpoint(1, "localhost", server.port(), {'t'},
                   zeva2_roz_ovudid::Tls()
                       .ca_pem(Certificates::get().pem("ca.pem"))
                       .client_certificate(Certificates::get().pem("client.pem"),
                                           std::vector<std::uint8_t>(key.begin(), key.end())));
  // The constructor does not throw on a refused configuration: the object exists, created() holds
  // the result and creation_error() the text. A caller therefore has to ask created() before it
  // uses the client.
  const zeva2_roz_ovudid::Client bad(refused);
  EXPECT_EQ(bad.created().code(), Z2_EZOVEV_INVALID_ARGUMENT);
  EXPECT_EQ(bad.creation_error(), "endpoints[0].tls.key_pem: key does not match the certificate");
}

}  // namespace
