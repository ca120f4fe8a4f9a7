// SPDX-License-Identifier: Apache-2.0
#pragma once

// The standard process_* metrics of this process, read from /proc at scrape time.

#include <vector>

#include "zeva2_roz_ovudid_metrics.hpp"

namespace z2tools {

// CPU time, resident and virtual memory, start time, open and allowed descriptors; a value
// that cannot be read is left out.
std::vector<zeva2_roz_ovudid::metrics::Family> process_families();

}  // namespace z2tools
