// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "runtime/client.hpp"

// The application's handle: a cell that owns the client.
struct z2_ezovev {
  std::unique_ptr<zeva2::Client> client;
};

namespace zeva2 {

inline Client* client_of(z2_ezovev* handle) noexcept {
  return handle == nullptr ? nullptr : handle->client.get();
}

}  // namespace zeva2
