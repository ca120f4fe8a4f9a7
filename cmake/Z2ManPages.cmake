# SPDX-License-Identifier: Apache-2.0
# Manual pages are installed as written, except for their .TH line, which takes the project's
# version and the release date: SOURCE_DATE_EPOCH when set (a package build sets it from
# debian/changelog), otherwise the date of debian/changelog's top entry. Never the build time,
# so that two builds of one release install the same pages.

function(z2_release_date out_var)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP date "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH
    set(${out_var} ${date} PARENT_SCOPE)
    return()
  endif()
  set(changelog ${PROJECT_SOURCE_DIR}/debian/changelog)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT EXISTS ${changelog})
    return()
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  # The trailer line of the top entry: " -- NAME <MAIL>  Tue, 22 Dec 2026 09:00:00 +0000"
  file(STRINGS ${changelog} trailer REGEX "^ -- .*  [A-Z][a-z][a-z], [0-9]+ [A-Z][a-z][a-z] [0-9]+ "
    LIMIT_COUNT 1)
  if(NOT trailer MATCHES "  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
    message(WARNING "debian/changelog: no date in the top entry; manual pages keep their own")
    return()
  endif()
  set(day ${CMAKE_MATCH_1})
  set(month_name ${CMAKE_MATCH_2})
  set(year ${CMAKE_MATCH_3})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${month_name} month)
  math(EXPR month "${month} + 1")
  foreach(part month day)
    string(LENGTH "${${part}}" length)
    if(length EQUAL 1)
      set(${part} 0${${part}})
    endif()
  endforeach()
  set(${out_var} ${year}-${month}-${day} PARENT_SCOPE)
endfunction()

# z2_install_man_pages(SECTION N COMPONENT C FILES page...)
function(z2_install_man_pages)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "SECTION;COMPONENT" "FILES")
  z2_release_date(date)
  set(generated_dir ${PROJECT_BINARY_DIR}/man/man${arg_SECTION})
  set(generated "")
  foreach(page IN LISTS arg_FILES)
    cmake_path(ABSOLUTE_PATH page BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
    file(READ ${page} text)
    # .TH TITLE SECTION "DATE" "SOURCE" "MANUAL": the date and the source change.
    set(source "zeva2_roz_ovudid ${PROJECT_VERSION}")
    if(date)
      string(REGEX REPLACE "(\n\\.TH [^ \n]+ [^ \n]+ )\"[^\"\n]*\" \"[^\"\n]*\""
        "\\1\"${date}\" \"${source}\"" text "${text}")
    else()
      string(REGEX REPLACE "(\n\\.TH [^ \n]+ [^ \n]+ \"[^\"\n]*\" )\"[^\"\n]*\""
        "\\1\"${source}\"" text "${text}")
    endif()
    cmake_path(GET page FILENAME name)
    # Rewritten only when it changes, so that a reconfigure does not reinstall every page.
    set(target_file ${generated_dir}/${name})
    set(old "")
    if(EXISTS ${target_file})
      file(READ ${target_file} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${target_file} "${text}")
    endif()
    list(APPEND generated ${target_file})
  endforeach()
  install(FILES ${generated} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${arg_SECTION}
    COMPONENT ${arg_COMPONENT})
endfunction()
