// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cxxabi.h>

namespace zeva2 {

// The unwind that pthread_exit and thread cancellation run through a thread's frames (an
// interpreter ends its callback threads so at exit). Every catch-all on a library thread's way
// catches it first and rethrows it: glibc aborts the process when the unwind is swallowed, and a
// noexcept frame on its way would call std::terminate.
using ForcedUnwind = abi::__forced_unwind;

}  // namespace zeva2
