// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "zeva2_roz_ovudid.h"

namespace zeva2 {

// True when `config` passes every check, in their fixed order. A check reads only fields that
// the checks before it have shown to be present, so a short struct_size means nothing behind
// it is read.
bool config_is_valid(const z2_ezovev_config* config) noexcept;

// The endpoint record at `index`; records are always 40 bytes apart, whatever their struct_size.
inline const z2_ezovev_endpoint_config& endpoint_at(const z2_ezovev_config& config,
                                                    unsigned index) noexcept {
  return config.endpoints[index];
}

}  // namespace zeva2
