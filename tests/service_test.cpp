// SPDX-License-Identifier: Apache-2.0
// z2-recv as a service: the unit template, its command line run as systemd would run it.
#include <gtest/gtest.h>

TEST(Service, Placeholder) {}
