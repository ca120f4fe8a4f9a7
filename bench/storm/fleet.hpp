// SPDX-License-Identifier: Apache-2.0
#pragma once

// A few client processes (the clients role of this program) and the state changes they report.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processes.hpp"
#include "storm.hpp"

namespace z2storm {

struct StateEvent {
  char kind;  // C connected, D disconnected, a attempt
  std::int64_t ns;
  std::uint32_t endpoint;
};

class Fleet {
 public:
  // Splits `clients` clients over `processes` processes; `each` and `polling` as in ClientsPlan.
  Fleet(const std::string& self, const std::vector<std::uint16_t>& ports, std::size_t clients,
        std::size_t processes, std::size_t each, bool polling);
  ~Fleet();

  std::size_t endpoints() const { return endpoints_; }
  const std::vector<StateEvent>& events() const { return events_; }
  const std::vector<std::unique_ptr<Child>>& processes() const { return children_; }

  // Collects events until `done` holds or `timeout_ms` has passed; false at the deadline.
  template <typename Done>
  bool collect_until(Done done, int timeout_ms) {
    const std::int64_t deadline = now_ns() + std::int64_t{timeout_ms} * 1'000'000;
    while (!done()) {
      if (now_ns() >= deadline) return false;
      collect(10);
    }
    return true;
  }
  // Endpoints whose latest event is C.
  std::size_t connected() const;
  // Endpoints with a C at or after `since`.
  std::size_t connected_since(std::int64_t since) const;
  void stop();

 private:
  void collect(int wait_ms);

  std::size_t endpoints_ = 0;
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::string> partial_;
  std::vector<StateEvent> events_;
  std::vector<char> latest_;
};

}  // namespace z2storm
