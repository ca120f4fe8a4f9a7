// SPDX-License-Identifier: Apache-2.0
#include "runtime/client.hpp"

#include "runtime/forced_unwind.hpp"

namespace zeva2 {

Client::Client(const Tuning& values, std::uint32_t capacity, const Callbacks& copies,
               std::size_t endpoint_count)
    : tuning(values), queue_capacity(capacity), callbacks(copies) {
  // Reserved up front so that adding the endpoints never reallocates the list.
  endpoint_states.reserve(endpoint_count);
}

// stop() is a no-op for a client that never started or was already stopped by destroy; the
// members then go in reverse order, the last error first and the endpoints last.
Client::~Client() {
  stop();
  for (const auto& endpoint : endpoint_states) endpoint->owner.begin_teardown();
}

void Client::add_endpoint(EndpointCopy&& copy) {
  endpoint_states.push_back(std::make_unique<EndpointState>(
      ClientLink{callbacks, run, events, errors}, std::move(copy), tuning, queue_capacity));
}

EndpointState* Client::find_endpoint(std::uint32_t client_id) const noexcept {
  for (const auto& endpoint : endpoint_states) {
    if (endpoint->client_id == client_id) return endpoint.get();
  }
  return nullptr;
}

void Client::event_main() {
  catch_all_but_forced_unwind(
      [this] { events.deliver_until_closed(&Client::count_callback_exception, this); },
      [this] { errors.report<OnTextFailure::Drop>("event callback dispatcher failed"); });
}

void Client::count_callback_exception(void* client, std::uint32_t client_id) noexcept {
  if (EndpointState* endpoint = static_cast<Client*>(client)->find_endpoint(client_id)) {
    endpoint->delivery.callback_exceptions.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace zeva2
