#pragma once

#include <new>

#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// Runs `body` and turns an escaping exception into the result code the C caller sees: an
// allocation failure is Z2_EZOVEV_OUT_OF_MEMORY, anything else Z2_EZOVEV_SYSTEM_ERROR.
template <typename Body>
z2_ezovev_result guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Z2_EZOVEV_OUT_OF_MEMORY;
  } catch (...) {
    return Z2_EZOVEV_SYSTEM_ERROR;
  }
}

}  // namespace zeva2
