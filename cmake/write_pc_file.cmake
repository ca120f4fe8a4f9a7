# SPDX-License-Identifier: Apache-2.0
# Runs at install time (see packaging.cmake) with the Z2_PC_* variables set.
foreach(kind LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${Z2_PC_${kind}}")
    set(Z2_PC_${kind} "${Z2_PC_PREFIX}/${Z2_PC_${kind}}")
  endif()
  cmake_path(NORMAL_PATH Z2_PC_${kind})
  string(REGEX REPLACE "(.)/$" "\\1" Z2_PC_${kind} "${Z2_PC_${kind}}")
endforeach()
set(Z2_PC_RPATH "")
list(FIND Z2_PC_LOADER_DIRS "${Z2_PC_LIBDIR}" Z2_PC_LOADER_INDEX)  # no IN_LIST: old policies here
if(Z2_PC_LOADER_INDEX EQUAL -1)
  set(Z2_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()
# A staging folder of its own: installs of one build tree to different prefixes may run at once.
string(RANDOM LENGTH 16 Z2_PC_STAGING_NAME)
set(Z2_PC_STAGING "${Z2_PC_STAGING}/${Z2_PC_STAGING_NAME}")
configure_file("${Z2_PC_TEMPLATE}" "${Z2_PC_STAGING}/zeva2_roz_ovudid.pc" @ONLY)
file(INSTALL DESTINATION "${Z2_PC_LIBDIR}/pkgconfig" TYPE FILE
  FILES "${Z2_PC_STAGING}/zeva2_roz_ovudid.pc")
file(REMOVE_RECURSE "${Z2_PC_STAGING}")
