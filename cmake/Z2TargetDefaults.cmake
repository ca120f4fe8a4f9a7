# SPDX-License-Identifier: Apache-2.0
# The compile and link settings every target of the project shares, in one place.
#
# Warnings are errors only when Z2_WERROR is on (the project's own test and CI builds turn it
# on): a user's compiler, newer or older than ours, must never stop a build on a warning.
option(Z2_WERROR "Treat compiler warnings as errors" OFF)

set(Z2_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
# The same choice for the compile commands that tests run themselves.
set(Z2_WERROR_FLAG "")
if(Z2_WERROR)
  list(APPEND Z2_WARNINGS -Werror)
  set(Z2_WERROR_FLAG -Werror)
endif()

# z2_target_defaults(target): warnings, -Werror when chosen, and hardening.
function(z2_target_defaults target)
  target_compile_options(${target} PRIVATE ${Z2_WARNINGS} -fstack-protector-strong)
  # Fortification needs an optimised build; the sanitizers bring their own checks. Undefined
  # first, since some compilers define it already.
  if(Z2_SANITIZER STREQUAL "none")
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  endif()
endfunction()
