# SPDX-License-Identifier: Apache-2.0
# The Python package's installed metadata, zeva2_roz_ovudid-VERSION.dist-info, so that
# importlib.metadata knows the package installed from this tree (pip writes its own from
# python/pyproject.toml, whose version a test holds to the project's). The version is the
# project's; the other fields come from pyproject.toml, so that they are written once.
set(Z2_PYPROJECT ${PROJECT_SOURCE_DIR}/python/pyproject.toml)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${Z2_PYPROJECT})
file(READ ${Z2_PYPROJECT} Z2_PYPROJECT_TEXT)
string(REGEX MATCH "\ndescription *= *\"([^\"\n]*)\"" _ "${Z2_PYPROJECT_TEXT}")
set(Z2_PY_SUMMARY "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nrequires-python *= *\"([^\"\n]*)\"" _ "${Z2_PYPROJECT_TEXT}")
set(Z2_PY_REQUIRES "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nclassifiers *= *\\[[^]]*\\]" Z2_PY_CLASSIFIER_LIST "${Z2_PYPROJECT_TEXT}")
string(REGEX MATCHALL "\"[^\"\n]+\"" Z2_PY_CLASSIFIER_LIST "${Z2_PY_CLASSIFIER_LIST}")
set(Z2_PY_CLASSIFIERS "")
foreach(quoted IN LISTS Z2_PY_CLASSIFIER_LIST)
  string(REGEX REPLACE "^\"(.*)\"$" "Classifier: \\1\n" line "${quoted}")
  string(APPEND Z2_PY_CLASSIFIERS "${line}")
endforeach()

set(Z2_DIST_INFO zeva2_roz_ovudid-${PROJECT_VERSION}.dist-info)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${Z2_DIST_INFO}/METADATA CONTENT
"Metadata-Version: 2.1
Name: zeva2_roz_ovudid
Version: ${PROJECT_VERSION}
Summary: ${Z2_PY_SUMMARY}
License: Apache-2.0
${Z2_PY_CLASSIFIERS}Requires-Python: ${Z2_PY_REQUIRES}
")
# python/install-package.cmake installs it beside the package, wherever the prefix puts that.
set(Z2_PYTHON_METADATA ${CMAKE_CURRENT_BINARY_DIR}/${Z2_DIST_INFO}/METADATA)
