// SPDX-License-Identifier: Apache-2.0
#pragma once

// Which sanitizer the test is built with, for the few tests whose bounds or checks differ under
// one: GCC says so with __SANITIZE_*__, clang with __has_feature. Z2_TEST_ASAN, Z2_TEST_TSAN and
// Z2_TEST_SANITIZED are defined (to 1) or not.

#if defined(__SANITIZE_ADDRESS__)
#define Z2_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Z2_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define Z2_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define Z2_TEST_TSAN 1
#endif
#endif

#if defined(Z2_TEST_ASAN) || defined(Z2_TEST_TSAN)
#define Z2_TEST_SANITIZED 1
#endif
