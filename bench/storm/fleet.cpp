// SPDX-License-Identifier: Apache-2.0
#include "fleet.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace z2storm {

// Spreads clients over child processes and merges the state changes they print into one event
// list. The constructor hands out consecutive client and endpoint numbers, so an endpoint id is
// unique across the fleet and can index latest_. Events arrive only while collect() runs, so the
// counting methods reflect what has been read so far. Once stop() has run, no more collecting is
// possible, because a child's end of output is treated as fatal.
Fleet::Fleet(const std::string& self, const std::vector<std::uint16_t>& ports, std::size_t clients,
             std::size_t processes, std::size_t each, bool polling) {
  std::string port_list;
  for (const std::uint16_t p : ports) {
    if (!port_list.empty()) port_list += ',';
    port_list += std::to_string(p);
  }
  std::size_t first = 0;
  for (std::size_t i = 0; i < processes; ++i) {
    // The remainder goes to the first processes: 10 clients over 3 processes give 4, 3 and 3.
    const std::size_t share = clients / processes + (i < clients % processes ? 1 : 0);
    ClientsPlan plan;
    plan.ports = ports;
    plan.endpoints_each = each;
    std::size_t endpoints = 0;
    // The endpoint count can depend on the client's number in the whole run, so it is summed over
    // global indexes.
    for (std::size_t c = first; c < first + share; ++c) endpoints += endpoints_of(plan, c);
    std::vector<std::string> argv{self,
                                  "--clients",
                                  std::to_string(share),
                                  "--first-client",
                                  std::to_string(first),
                                  "--first-endpoint",
                                  std::to_string(endpoints_),
                                  "--each",
                                  std::to_string(each),
                                  "--ports",
                                  port_list};
    if (polling) argv.push_back("--polling");
    children_.push_back(std::make_unique<Child>(argv, false));
    first += share;
    endpoints_ += endpoints;
  }
  partial_.resize(children_.size());
  latest_.assign(endpoints_, 0);
}

Fleet::~Fleet() {
  stop();
}

void Fleet::stop() {
  // All inputs are closed before the first wait, so the children shut down side by side. A second
  // call is harmless: close_input() and wait() do nothing for a child already reaped.
  for (auto& child : children_) child->close_input();
  for (auto& child : children_) child->wait();
}

void Fleet::collect(int wait_ms) {
  std::vector<pollfd> fds;
  for (auto& child : children_) fds.push_back({child->output(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), wait_ms) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n <= 0) die("a client process ended early");
    // A read may end in the middle of a line; the tail stays in partial_ until the next read
    // completes it.
    std::string& text = partial_[i];
    text.append(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (auto newline = text.find('\n'); newline != std::string::npos;
         newline = text.find('\n', at)) {
      StateEvent e{};
      long long ns = 0;
      unsigned id = 0;
      // The id check keeps a malformed line from indexing past latest_.
      if (std::sscanf(text.c_str() + at, "%c %lld %u", &e.kind, &ns, &id) == 3 && id < endpoints_) {
        e.ns = ns;
        e.endpoint = id;
        events_.push_back(e);
        // An attempt is recorded as an event but does not replace the last C or D.
        if (e.kind != 'a') latest_[id] = e.kind;
      }
      at = newline + 1;
    }
    text.erase(0, at);
  }
}

std::size_t Fleet::connected() const {
  std::size_t n = 0;
  for (const char c : latest_) n += c == 'C' ? 1 : 0;
  return n;
}

std::size_t Fleet::connected_since(std::int64_t since) const {
  // The set counts an endpoint once even if it connected several times since then.
  std::set<std::uint32_t> back;
  for (const StateEvent& e : events_) {
    if (e.kind == 'C' && e.ns >= since) back.insert(e.endpoint);
  }
  return back.size();
}

}  // namespace z2storm
