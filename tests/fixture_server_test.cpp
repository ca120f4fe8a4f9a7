// SPDX-License-Identifier: Apache-2.0
#include "fixture_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages/little_endian.hpp"
#include "sockets.hpp"
#include "wait.hpp"

namespace {

using namespace zeva2::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain blocking client, every call bounded by socket time-outs.
class Client {
 public:
  // A throw from here skips the destructor, because the object was never fully constructed, so
  // each failure path has to release the descriptor itself.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Both limits are set before connect because on Linux the send time-out also bounds a blocking
    // connect. Each call can then block for about five seconds at most.
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in addr = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // Saved first, since close() may overwrite errno and the exception must carry the reason
      // connect failed.
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
  }
  ~Client() { close(); }
  // A copy would hold the same descriptor number, and the second close could hit an unrelated file
  // opened since.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // A stream socket may accept part of the data, so the loop resumes at the first unsent byte.
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would kill the whole test process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "client send");
      sent += static_cast<std::size_t>(n);
    }
  }

  // One recv: bytes read, 0 on EOF, -errno on failure.
  ssize_t recv_once(std::uint8_t* out, std::size_t capacity) {
    const ssize_t n = ::recv(fd_, out, capacity, 0);
    // Folding errno into the result lets a test compare one number: 0 for a clean end, -ECONNRESET
    // for a reset, -EAGAIN when the receive time-out expires.
    return n >= 0 ? n : -errno;
  }

  // Everything until EOF; nullopt on an error or when the peer never closes.
  std::optional<Bytes> read_to_eof(std::size_t limit = 1 << 20) {
    Bytes out;
    std::uint8_t buffer[4096];
    // The socket time-out restarts with every recv, so a peer that trickles bytes would never trip
    // it. This deadline bounds the whole loop.
    const auto deadline = Clock::now() + kDefaultTimeout;
    // The size is checked between reads, so the buffer can overshoot the limit by up to one
    // 4096-byte read. A stream of exactly limit bytes followed by EOF is still returned; one byte
    // more gives nullopt.
    while (out.size() <= limit && Clock::now() < deadline) {
      const ssize_t n = recv_once(buffer, sizeof buffer);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.insert(out.end(), buffer, buffer + n);
    }
    return std::nullopt;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes close() idempotent: a test may hang up early and the destructor then does
    // nothing, rather than closing a number that has been reused.
    fd_ = -1;
  }

 private:
  int fd_;
};

// 20 bytes long; the tests derive their read sizes from it, and its "tok-" prefix is what the leak
// check searches for.
const Bytes kToken = to_bytes("tok-3f9a1c77e2b84d10");

// ---- recording --------------------------------------------------------------------------

TEST(FixtureServerRecording, KeepsEachClientsBytesInAcceptOrder) {
  FixtureServer server;
  const Bytes first = concat_bytes({kToken, to_bytes("first")});
  const Bytes second = to_bytes("second client, sent in three writes");

  Client a(server.port());
  // Waiting for the first accept before b connects pins a to record 0 and b to record 1.
  ASSERT_TRUE(server.wait_for_connections(1));
  Client b(server.port());
  ASSERT_TRUE(server.wait_for_connections(2));
  // Interleaved and split writes must not mix the two records.
  b.send(Bytes(second.begin(), second.begin() + 6));
  a.send(first);
  b.send(Bytes(second.begin() + 6, second.begin() + 20));
  b.send(Bytes(second.begin() + 20, second.end()));

  ASSERT_TRUE(server.wait_for_received(0, first.size()));
  ASSERT_TRUE(server.wait_for_received(1, second.size()));
  a.close();
  b.close();
  ASSERT_TRUE(server.wait_for_handlers_done(2));
  // Compared inside EXPECT_TRUE so that a mismatch prints a fingerprint; EXPECT_EQ would dump both
  // byte vectors.
  EXPECT_TRUE(server.received(0) == first) << fingerprint(server.received(0));
  EXPECT_TRUE(server.received(1) == second) << fingerprint(server.received(1));
  EXPECT_EQ(server.connection_count(), 2u);
  EXPECT_TRUE(server.handler_errors().empty());
}

TEST(FixtureServerRecording, ServesClientsConcurrently) {
  // Each handler blocks until its own client speaks; served one at a time, b would wait for a.
  FixtureServer server([](Peer& peer) { peer.send(peer.read_exact(4)); });
  Client a(server.port());
  Client b(server.port());
  ASSERT_TRUE(server.wait_for_connections(2));

  // The client that connected last speaks first, while a's handler is still waiting for input. If
  // handlers ran one after another, the recv below would time out and return -EAGAIN.
  b.send(to_bytes("bbbb"));
  std::uint8_t echo[4] = {};
  ASSERT_EQ(b.recv_once(echo, sizeof echo), 4);
  EXPECT_EQ(std::memcmp(echo, "bbbb", 4), 0);
  a.send(to_bytes("aaaa"));
  ASSERT_EQ(a.recv_once(echo, sizeof echo), 4);
  EXPECT_EQ(std::memcmp(echo, "aaaa", 4), 0);
}

TEST(FixtureServerRecording, HandlerFailuresAreRecordedWithoutTheBytes) {
  // The client's token arrives, then it hangs up before the 100 bytes the handler wants.
  FixtureServer server([](Peer& peer) { peer.read_exact(100); });
  {
    // The inner scope matters: the destructor hangs up at its end, and that EOF is what cuts
    // read_exact short.
    Client client(server.port());
    client.send(kToken);
  }
  ASSERT_TRUE(server.wait_for_handlers_done(1));
  const auto errors = server.handler_errors();
  ASSERT_EQ(errors.size(), 1u);
  // With the 20-byte token the text looked for is "20 of 100", so the error must say how far the
  // read got.
  EXPECT_NE(errors[0].find(std::to_string(kToken.size()) + " of 100"), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].find("tok-"), std::string::npos) << "the token leaked into an error";
  EXPECT_TRUE(server.received(0) == kToken) << fingerprint(server.received(0));
}

// ---- sending ----------------------------------------------------------------------------

TEST(FixtureServerSending, ChunkedFrameSequenceArrivesByteEqual) {
  // 40 frames of 4 + 37 = 41 bytes make 1640 bytes. Since 7 and 41 share no factor, cuts every 7
  // bytes drift through the frame and fall at each offset in turn, inside headers as well as
  // payloads.
  const Bytes frames = sequence_frames(40, 37, 1000);
  FixtureServer server([&](Peer& peer) {
    peer.read_exact(kToken.size());
    peer.send_chunked(frames, 7, milliseconds{1});
    peer.close();
  });
  Client client(server.port());
  client.send(kToken);
  const auto got = client.read_to_eof();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got == frames) << fingerprint(*got) << " vs " << fingerprint(frames);

  // Walk the stream as the client library would and check the numbering.
  std::size_t at = 0;
  std::uint64_t expected = 1000;
  while (at + 4 <= got->size()) {
    const std::uint32_t length = zeva2::load_le32(got->data() + at);
    // Fatal, because a wrong length would send every later offset astray. The next check keeps
    // parse_sequence from reading past the end of the buffer.
    ASSERT_EQ(length, 37u);
    ASSERT_LE(at + 4 + length, got->size());
    EXPECT_EQ(parse_sequence(got->data() + at + 4, length), expected);
    at += 4 + length;
    ++expected;
  }
  // Ending exactly on the size shows that no partial frame trails the last one; numbering from
  // 1000 then has to stop at 1040.
  EXPECT_EQ(at, got->size());
  EXPECT_EQ(expected, 1040u);
  ASSERT_TRUE(server.wait_for_handlers_done(1));
  EXPECT_TRUE(server.handler_errors().empty());
  EXPECT_TRUE(server.received(0) == kToken);
}

TEST(FixtureServerFrames, HeadersAreLittleEndian) {
  // 1000 is 0x3e8, hence e8 03 00 00. The value 0x01020304 has four different bytes, so any wrong
  // order shows, whereas 0 and 0xffffffff read the same in every order.
  const struct {
    std::uint32_t length;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1000, {0xe8, 0x03, 0, 0}},
      {1001, {0xe9, 0x03, 0, 0}},
      {0x01020304, {4, 3, 2, 1}},
      {0xffffffff, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_header(c.length), c.bytes) << c.length;
  }
  EXPECT_EQ(frame(to_bytes("ab")), (Bytes{2, 0, 0, 0, 'a', 'b'}));
}

TEST(FixtureServerFrames, ParseSequenceRejectsDamagedPayloads) {
  const Bytes one = sequence_frames(1, 64, 0x0102030405060708);
  // Skips the 4-byte length header; parse_sequence takes the payload alone.
  const Bytes payload(one.begin() + 4, one.end());
  ASSERT_EQ(parse_sequence(payload.data(), payload.size()), 0x0102030405060708u);

  // The first 8 bytes hold the sequence number and the rest is filler. Flipping p[0] must fail
  // too, so the filler has to depend on the number, and the rotation keeps the same byte values,
  // so it has to depend on position as well.
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"filler byte flipped", [](Bytes& p) { p[40] ^= 1; }},
      {"sequence byte flipped", [](Bytes& p) { p[0] ^= 1; }},
      {"filler shifted by one",
       [](Bytes& p) { std::rotate(p.begin() + 8, p.begin() + 9, p.end()); }},
      {"shorter than a sequence number", [](Bytes& p) { p.resize(7); }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one kind of damage from hiding another.
    Bytes damaged = payload;
    c.damage(damaged);
    EXPECT_EQ(parse_sequence(damaged.data(), damaged.size()), std::nullopt) << c.name;
  }
  // A truncated but otherwise intact payload still parses: length is the receiver's to check.
  EXPECT_EQ(parse_sequence(payload.data(), 20), 0x0102030405060708u);
}

// ---- ending connections -----------------------------------------------------------------

TEST(FixtureServerEnding, ClientSeesFinOrReset) {
  const struct {
    const char* name;
    std::function<void(Peer&)> end;
    ssize_t client_sees;
  } cases[] = {
      // The client's extra bytes stay unread; a bare close() over them would turn into RST.
      {"close", [](Peer& peer) { peer.close(); }, 0},
      {"reset", [](Peer& peer) { peer.reset(); }, -ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer server([&](Peer& peer) {
      // Reading one byte proves that data has arrived before the connection ends. The client sends
      // 40 bytes, so the rest is left unread in both cases.
      peer.read_exact(1);
      c.end(peer);
    });
    Client client(server.port());
    client.send(concat_bytes({kToken, kToken}));
    std::uint8_t byte = 0;
    EXPECT_EQ(client.recv_once(&byte, 1), c.client_sees);
    client.close();
    ASSERT_TRUE(server.wait_for_handlers_done(1));
    EXPECT_TRUE(server.handler_errors().empty());
  }
}

TEST(FixtureServerEnding, StallWatchesForCloseWithoutReading) {
  // These locals are declared before the server so that they outlive it, as its handler writes to
  // them. The test reads the results only after wait_for_handlers_done.
  Flag first_stall_over;
  std::optional<bool> timed_stall;
  std::optional<bool> final_stall;
  Clock::duration timed_stall_took{};
  FixtureServer server([&](Peer& peer) {
    const auto start = Clock::now();
    timed_stall = peer.stall(milliseconds{300});
    timed_stall_took = Clock::now() - start;
    first_stall_over.set();
    final_stall = peer.stall(kDefaultTimeout);
  });
  Client client(server.port());
  client.send(kToken);
  // From here the handler is in its second stall with the token pending, so an empty record shows
  // that the first one left the data alone.
  ASSERT_TRUE(first_stall_over.wait(kDefaultTimeout));
  EXPECT_TRUE(server.received(0).empty()) << "stall read the client's bytes";
  client.close();
  ASSERT_TRUE(server.wait_for_handlers_done(1));

  // An optional that was never set is not equal to false, so this also fails if the handler never
  // got that far.
  EXPECT_EQ(timed_stall, false) << "pending data alone must not end a stall";
  EXPECT_GE(timed_stall_took, milliseconds{300});
  EXPECT_EQ(final_stall, true);
  // Closing the peer after the handler still drains, and records, what was left unread.
  EXPECT_TRUE(server.received(0) == kToken) << fingerprint(server.received(0));
}

// ---- stopping ---------------------------------------------------------------------------

TEST(FixtureServerStopping, DestructorInterruptsBlockedHandlers) {
  const struct {
    const char* name;
    std::function<void(Peer&)> block;
  } cases[] = {
      {"stall", [](Peer& peer) { peer.stall(milliseconds{60000}); }},
      {"read_exact", [](Peer& peer) { peer.read_exact(1 << 20, milliseconds{60000}); }},
      {"wait_closed_by_client",
       [](Peer& peer) { peer.wait_closed_by_client(milliseconds{60000}); }},
      {"pause", [](Peer& peer) { peer.pause(milliseconds{60000}); }},
      // The client never reads, so the send backs up against full buffers.
      {"send",
       [](Peer& peer) {
         peer.set_send_buffer(4096);
         // 64 MiB is far more than the socket buffers on both sides are expected to hold.
         peer.send(Bytes(64 << 20, 0x5a), milliseconds{60000});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flag entered;
    auto server = std::make_unique<FixtureServer>([&](Peer& peer) {
      entered.set();
      c.block(peer);
    });
    Client client(server->port());
    // Without this wait the server could be destroyed before the handler had started, and nothing
    // would be interrupted.
    ASSERT_TRUE(entered.wait(kDefaultTimeout));
    const auto start = Clock::now();
    server.reset();
    // Far below the 60 seconds each handler asks for, so running out its own time-out cannot pass
    // as an interruption.
    EXPECT_LT(Clock::now() - start, milliseconds{3000});
  }
}

TEST(FixtureServerStopping, DestructorReturnsWithIdleClientsConnected) {
  auto server = std::make_unique<FixtureServer>();
  Client a(server->port());
  Client b(server->port());
  ASSERT_TRUE(server->wait_for_connections(2));
  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, milliseconds{3000});
}

// A client that reconnects the moment its handler lets it go must find the port closed, even
// while the destructor still waits for other handlers.
TEST(FixtureServerStopping, ConnectsAreRefusedOnceDestructionBegins) {
  Flag entered;
  Flag release;
  // Deaf to the stop on purpose, so that the destructor is held in its wait for this handler.
  auto server = std::make_unique<FixtureServer>([&](Peer&) {
    entered.set();
    release.wait(milliseconds{60000});
  });
  // Copied now, because the server pointer belongs to the destroying thread once that starts.
  const std::uint16_t port = server->port();
  Client held(port);
  ASSERT_TRUE(entered.wait(kDefaultTimeout));
  auto destroying = std::async(std::launch::async, [&] { server.reset(); });
  // Polled, since the other thread may not have closed the port yet. An early connect may still
  // succeed; it counts as not refused and is tried again.
  const bool refused = eventually(
      [&] {
        try {
          Client late(port);
          return false;
        } catch (const std::system_error& e) {
          return e.code().value() == ECONNREFUSED;
        }
      },
      kDefaultTimeout);
  // Sampled before the release. Afterwards the destructor may finish at any moment and the answer
  // would mean nothing.
  const bool still_destroying = destroying.wait_for(milliseconds{0}) == std::future_status::timeout;
  release.set();
  ASSERT_EQ(destroying.wait_for(kDefaultTimeout), std::future_status::ready);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(still_destroying) << "the destructor did not wait for its handler";
}

TEST(FixtureServerStopping, ReplacementServerTakesThePortBack) {
  // Closing first leaves the server's side in TIME_WAIT, which must not block the rebind.
  auto first = std::make_unique<FixtureServer>([](Peer& peer) { peer.close(); });
  const std::uint16_t port = first->port();
  {
    Client client(port);
    // An empty result, as opposed to nullopt, means that the server closed first, which puts
    // TIME_WAIT on its side of the connection.
    ASSERT_EQ(client.read_to_eof(), Bytes{});
  }
  ASSERT_TRUE(first->wait_for_handlers_done(1));
  first.reset();

  FixtureServer second([](Peer& peer) { peer.read_exact(kToken.size()); }, port);
  ASSERT_EQ(second.port(), port);
  Client client(port);
  client.send(kToken);
  ASSERT_TRUE(second.wait_for_received(0, kToken.size()));
  EXPECT_TRUE(second.received(0) == kToken);
}

// ---- connect outcomes -------------------------------------------------------------------

TEST(FixtureServerConnect, NeverAcceptLeavesConnectPending) {
  std::string why;
  if (!FixtureServer::never_accept_supported(&why)) GTEST_SKIP() << why;
  FixtureServer server(FixtureServer::never_accept);
  ASSERT_TRUE(server.blocks_connects());

  // A raw non-blocking socket, because Client would sit in connect until its time-out and then
  // throw.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in addr = loopback(server.port());
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Taken before any assertion runs, since library calls in between could change errno.
  const int connect_errno = errno;
  ASSERT_EQ(rc, -1);
  EXPECT_EQ(connect_errno, EINPROGRESS);
  pollfd writable{fd, POLLOUT, 0};
  const auto start = Clock::now();
  // A socket becomes writable when its connect completes, and poll also wakes on failure, so a
  // full 500 ms of silence means it is still pending.
  const int ready = ::poll(&writable, 1, 500);
  EXPECT_GE(Clock::now() - start, milliseconds{500});
  EXPECT_EQ(ready, 0) << "connect completed or failed: revents " << writable.revents;
  // Starts at -1 so that a getsockopt that fails to fill it in cannot look like "no error".
  int error = -1;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(server.connection_count(), 0u);
  ::close(fd);
}

TEST(FixtureServerConnect, RefusingPortRefuses) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  try {
    Client client(refusing.port());
    // Reached only if the constructor did not throw, which means something accepted the
    // connection.
    ADD_FAILURE() << "connect succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECONNREFUSED) << e.what();
  }
}

}  // namespace
