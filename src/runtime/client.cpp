#include "runtime/client.hpp"

namespace zeva2 {

Client::Client(const Tuning& values, std::uint32_t capacity, const Callbacks& copies,
               std::size_t endpoint_count)
    : tuning(values), queue_capacity(capacity), callbacks(copies) {
  // Reserved up front so that adding the endpoints never reallocates the list.
  endpoint_states.reserve(endpoint_count);
}

// stop() is a no-op for a client that never started or was already stopped by destroy; the
// members then go in reverse order, each endpoint after the event channel.
Client::~Client() {
  stop();
}

void Client::add_endpoint(EndpointCopy&& copy) {
  endpoint_states.push_back(
      std::make_unique<EndpointState>(*this, std::move(copy), tuning, queue_capacity));
}

EndpointState* Client::find_endpoint(std::uint32_t client_id) const noexcept {
  for (const auto& endpoint : endpoint_states) {
    if (endpoint->client_id == client_id) return endpoint.get();
  }
  return nullptr;
}

}  // namespace zeva2
