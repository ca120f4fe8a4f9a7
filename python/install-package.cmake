# SPDX-License-Identifier: Apache-2.0
# Runs at install time (see CMakeLists.txt) with Z2_PYTHON, Z2_PYTHON_FILES, Z2_PYTHON_NATIVE
# and Z2_PYTHON_METADATA set. The package goes where that interpreter looks for the prefix:
#   /usr                 lib/python3/dist-packages (Debian's directory for its python3)
#   the user base        site.getusersitepackages() ($HOME/.local/lib/python3.X/site-packages)
#   any other prefix P   P/lib/python3/dist-packages, which PYTHONPATH must then name
set(prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH prefix)
string(REGEX REPLACE "(.)/$" "\\1" prefix "${prefix}")
set(site "${prefix}/lib/python3/dist-packages")
if(NOT prefix STREQUAL "/usr")
  execute_process(
    COMMAND "${Z2_PYTHON}" -c "import site; print(site.getuserbase()); print(site.getusersitepackages())"
    OUTPUT_VARIABLE user RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" user "${user}")
    list(GET user 0 user_base)
    list(GET user 1 user_site)
    file(REAL_PATH "${user_base}" user_base)
    file(REAL_PATH "${prefix}" real_prefix)
    if(real_prefix STREQUAL user_base)
      set(site "${user_site}")
    endif()
  endif()
endif()
file(INSTALL DESTINATION "${site}/zeva2_roz_ovudid" TYPE FILE FILES ${Z2_PYTHON_FILES})
file(INSTALL DESTINATION "${site}/zeva2_roz_ovudid" TYPE SHARED_LIBRARY FILES "${Z2_PYTHON_NATIVE}")
get_filename_component(dist_info "${Z2_PYTHON_METADATA}" DIRECTORY)
get_filename_component(dist_info "${dist_info}" NAME)
file(INSTALL DESTINATION "${site}/${dist_info}" TYPE FILE FILES "${Z2_PYTHON_METADATA}")
