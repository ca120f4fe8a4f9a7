// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cxxabi.h>

#include <utility>

namespace zeva2 {

// Runs `body`; any C++ exception it lets out goes to `on_exception`, which runs inside the
// catch-all and so may look at it with a nested `try { throw; }`.
//
// The unwind that pthread_exit and thread cancellation run through a thread's frames (an
// interpreter ends its callback threads so at exit), like any exception of another language,
// passes: glibc aborts the process when a forced unwind is swallowed, and a noexcept frame on its
// way would call std::terminate. Such an unwind is no C++ exception, so the runtime gives it no
// type; it is told apart that way rather than by a handler for abi::__forced_unwind, whose
// reference would bind to no object.
template <typename Body, typename OnException>
void catch_all_but_forced_unwind(Body&& body, OnException&& on_exception) {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    if (abi::__cxa_current_exception_type() == nullptr) throw;
    std::forward<OnException>(on_exception)();
  }
}

}  // namespace zeva2
