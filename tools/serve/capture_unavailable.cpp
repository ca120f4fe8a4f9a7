// SPDX-License-Identifier: Apache-2.0
// Built when libpcap is missing: the capture form of --replay says why it cannot work.
#include "common/wire.hpp"
#include "serve/capture.hpp"

namespace z2tools {

CapturedStream read_captured_stream(const std::string& path, const std::optional<Ipv4Endpoint>&) {
  throw FileError("'" + path +
                  "' is a packet capture, and this z2-serve was built without libpcap "
                  "(Debian: libpcap-dev)");
}

}  // namespace z2tools
