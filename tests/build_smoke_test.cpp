// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "zeva2_roz_ovudid.h"

// Calling into the library also proves that the test binary links against it.
TEST(BuildSmoke, AbiVersion) { EXPECT_EQ(z2_ezovev_get_abi_version(), 1u); }
