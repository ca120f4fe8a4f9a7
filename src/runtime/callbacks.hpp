// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// The application's callbacks, copied at creation and fixed for the client's life.
struct Callbacks {
  z2_ezovev_message_callback message_callback;
  z2_ezovev_log_callback log_callback;
  z2_ezovev_state_callback state_callback;
  void* user_data;

  bool has_event_callback() const noexcept {
    return log_callback != nullptr || state_callback != nullptr;
  }
};

}  // namespace zeva2
