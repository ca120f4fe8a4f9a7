# SPDX-License-Identifier: Apache-2.0
# Installation in four components, one per Debian package (debian/, scripts/package):
#   Runtime      the shared library
#   Development  headers, the unversioned link, pkg-config file, CMake package, section 3 pages
#   Tools        z2-serve, z2-recv, their manual pages and the z2-recv@.service template
#   Python, python  the Python binding and its metadata (installed from python/ when built)
#
# The library's file name has no "lib" prefix, and ldconfig caches only lib* names, so the
# loader finds it without help only in its own search path (/lib, /usr/lib and their multiarch
# directories). Everywhere else -- CMake's default /usr/local included -- whatever links it
# needs a run-time path: the tools get one relative to themselves, and consumers get
# -Wl,-rpath from the pkg-config file and from the CMake target.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/Z2ManPages.cmake)

set(Z2_LOADER_DIRS /lib /usr/lib)
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND Z2_LOADER_DIRS /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

set(Z2_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zeva2_roz_ovudid)

install(TARGETS zeva2_roz_ovudid EXPORT zeva2_roz_ovudid_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zeva2_roz_ovudid.h include/zeva2_roz_ovudid.hpp
  include/zeva2_roz_ovudid_metrics.hpp include/zeva2_roz_ovudid_prometheus.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# CMake package: relocatable, it finds the library next to itself; its config file adds the
# run-time path when that directory is not one the loader searches.
install(EXPORT zeva2_roz_ovudid_targets NAMESPACE zeva2::
  FILE zeva2_roz_ovudid-targets.cmake DESTINATION ${Z2_CMAKE_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(cmake/zeva2_roz_ovudid-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zeva2_roz_ovudid-config.cmake
  INSTALL_DESTINATION ${Z2_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zeva2_roz_ovudid-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zeva2_roz_ovudid-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zeva2_roz_ovudid-config-version.cmake
  DESTINATION ${Z2_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config file: written at install time with absolute, normalised paths, so that it is right
# for the prefix actually installed to (cmake --install --prefix included); DESTDIR only
# stages it.
install(CODE "
  set(Z2_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(Z2_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(Z2_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(Z2_PC_VERSION \"${PROJECT_VERSION}\")
  set(Z2_PC_LOADER_DIRS \"${Z2_LOADER_DIRS}\")
  set(Z2_PC_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/zeva2_roz_ovudid.pc.in\")
  set(Z2_PC_STAGING \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-install\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/write_pc_file.cmake\")
" COMPONENT Development)

if(TARGET z2-serve AND TARGET z2-recv)
  file(RELATIVE_PATH Z2_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST Z2_LOADER_DIRS)
    set_target_properties(z2-serve z2-recv PROPERTIES INSTALL_RPATH "\$ORIGIN/${Z2_BIN_TO_LIB}")
  endif()
  install(TARGETS z2-serve z2-recv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  z2_install_man_pages(SECTION 1 COMPONENT Tools FILES tools/man/z2-serve.1 tools/man/z2-recv.1)
  # The service template names the installed program. Debian 12 keeps units in
  # /lib/systemd/system, which debian/rules passes; elsewhere they go under the prefix.
  set(Z2_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where z2-recv@.service is installed: relative to the prefix, or absolute")
  set(Z2_RECV_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/z2-recv)
  configure_file(contrib/systemd/z2-recv@.service.in
    ${CMAKE_CURRENT_BINARY_DIR}/systemd/z2-recv@.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/systemd/z2-recv@.service
    DESTINATION ${Z2_SYSTEMD_UNIT_DIR} COMPONENT Tools)
endif()

# The C interface's pages: an overview, grouped pages, and one-line .so links to them for the
# other functions.
file(GLOB Z2_MAN3_PAGES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/*.3)
z2_install_man_pages(SECTION 3 COMPONENT Development FILES ${Z2_MAN3_PAGES})
