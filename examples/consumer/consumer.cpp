// A C++17 application built against an installed copy, through the header-only wrapper.
#include <chrono>
#include <cstdio>
#include <thread>

#include <zeva2_roz_ovudid.hpp>

// Starts a client for an endpoint that nothing serves and polls its statistics for about five
// seconds at most, 500 waits of 10 ms, until a socket error is recorded. It exits with 0 only if
// the stop succeeded and an attempt was counted.
int main() {
  using namespace std::chrono_literals;
  zeva2_roz_ovudid::Config config;
  config
      .endpoint(1, "127.0.0.1", 9)  // discard: nothing listens
      .reconnect_delay(50ms, 200ms)
      .on_state([](std::uint32_t id, std::uint32_t state, std::int32_t code) {
        std::printf("endpoint %u state %u code %d\n", id, state, code);
      });
  zeva2_roz_ovudid::Client client(config);
  if (!client.created() || !client.start()) return 1;

  zeva2_roz_ovudid::Stats stats;
  for (int i = 0; i < 500 && client.stats(1, stats) && stats.last_socket_error == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return client.stop() && stats.connect_attempts > 0 ? 0 : 1;
}
