// SPDX-License-Identifier: Apache-2.0
// The C++ wrapper: receives from one z2-serve on 127.0.0.1 by callback until COUNT messages
// have arrived or 30 seconds have passed.
//   receive_cpp COUNT [PORT]      PORT defaults to 9000
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <zeva2_roz_ovudid.hpp>

int main(int argc, char** argv) {
  const unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const auto port = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 9000);
  std::mutex mutex;
  std::condition_variable arrived;
  unsigned long received = 0;

  zeva2_roz_ovudid::Config config;
  config
      .endpoint(1, "127.0.0.1", port, {'s', '3', 'c', 'r', 'e', 't'})
      // On the endpoint's delivery thread; `data` is valid only during the call.
      .on_message([&](std::uint32_t, const std::uint8_t*, std::uint32_t) {
        std::lock_guard<std::mutex> lock(mutex);
        ++received;
        arrived.notify_one();
      })
      .on_state([](std::uint32_t id, std::uint32_t state, std::int32_t code) {
        std::printf("endpoint %u: state %u, code %d\n", id, state, code);
      });
  zeva2_roz_ovudid::Client client(config);
  if (!client.created()) {
    std::fprintf(stderr, "create: %s\n", client.created().text());
    return 1;
  }
  client.start();
  bool done = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    done = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received >= count; });
  }
  client.stop();  // returns once every thread of the client has ended
  std::printf("received %lu of %lu\n", received, count);
  return done ? 0 : 1;
}
