// SPDX-License-Identifier: Apache-2.0
#include "api/boundary.hpp"
#include "api/handle.hpp"

using zeva2::client_of;
using zeva2::to_result;

extern "C" {

// Forwards the C calls on an existing handle to its Client, or to the endpoint found by client_id,
// after answering a null or empty handle itself. Most calls give back a result code, but the
// last-error call returns a text size instead.
z2_ezovev_result z2_ezovev_start(z2_ezovev* handle) noexcept {
  zeva2::Client* client = client_of(handle);
  if (client == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  return zeva2::guarded([client] { return client->start(); });
}

z2_ezovev_result z2_ezovev_stop(z2_ezovev* handle) noexcept {
  zeva2::Client* client = client_of(handle);
  if (client == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  return to_result(client->stop());
}

z2_ezovev_result z2_ezovev_destroy(z2_ezovev* handle) noexcept {
  zeva2::Client* client = client_of(handle);
  if (client == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  const z2_ezovev_result stopped = to_result(client->stop());
  // A failed stop leaves the handle undeleted, so it still belongs to the caller, who can call
  // destroy again.
  if (stopped != Z2_EZOVEV_OK) return stopped;
  delete handle;
  return Z2_EZOVEV_OK;
}

z2_ezovev_result z2_ezovev_read(z2_ezovev* handle, uint32_t client_id, uint8_t* buffer,
                                uint32_t buffer_size, uint32_t* out_length,
                                uint32_t timeout_ms) noexcept {
  zeva2::Client* client = client_of(handle);
  if (client == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  // Tested before client_id and out_length, so a client with a message callback gets this code
  // even when those arguments are bad.
  if (client->callbacks.message_callback != nullptr) return Z2_EZOVEV_WRONG_DELIVERY_MODE;
  zeva2::EndpointState* endpoint = client->find_endpoint(client_id);
  if (endpoint == nullptr || out_length == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  return to_result(endpoint->read_message(buffer, buffer_size, out_length, timeout_ms));
}

z2_ezovev_result z2_ezovev_get_stats(z2_ezovev* handle, uint32_t client_id,
                                     z2_ezovev_stats* stats) noexcept {
  zeva2::Client* client = client_of(handle);
  // The null test must come first, since struct_size is read through stats. A larger struct_size
  // is accepted.
  if (client == nullptr || stats == nullptr || stats->struct_size < sizeof(z2_ezovev_stats)) {
    return Z2_EZOVEV_INVALID_ARGUMENT;
  }
  const zeva2::EndpointState* endpoint = client->find_endpoint(client_id);
  if (endpoint == nullptr) return Z2_EZOVEV_INVALID_ARGUMENT;
  endpoint->copy_stats(*stats);
  return Z2_EZOVEV_OK;
}

uint32_t z2_ezovev_copy_last_error(z2_ezovev* handle, char* buffer, uint32_t buffer_size) noexcept {
  zeva2::Client* client = client_of(handle);
  if (client == nullptr) {
    // Answers like an empty text: a lone terminator, and size 1 for it.
    if (buffer != nullptr && buffer_size != 0) buffer[0] = '\0';
    return 1;
  }
  return client->errors.copy_last_error(buffer, buffer_size);
}

}  // extern "C"
