// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "common/token_file.hpp"

namespace z2tools {

// The bytes of a PEM file named by `option` (--tls-ca, --tls-key, ...), at most 4 MiB, in
// storage that is wiped when released: a key file is as secret as a token. Throws
// std::runtime_error naming the option, the path and the reason, never the contents.
SecretBytes read_pem_file(const std::string& path, const char* option);

}  // namespace z2tools
