# SPDX-License-Identifier: Apache-2.0
# The `docs` target: the API reference in HTML from the Doxyfile (Debian's
# doxygen), written to docs/html in the build folder. Any warning fails it.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
find_program(TAVOR32_DOXYGEN doxygen)
if(NOT TAVOR32_DOXYGEN)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "docs: doxygen is not installed (Debian: doxygen)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()
# The Doxyfile's settings, with this build's version and output folder.
set(TAVOR32_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
file(WRITE ${PROJECT_BINARY_DIR}/Doxyfile
  "@INCLUDE = ${PROJECT_SOURCE_DIR}/Doxyfile\n"
  "PROJECT_NUMBER = ${PROJECT_VERSION}\n"
  "OUTPUT_DIRECTORY = ${TAVOR32_DOCS_DIR}\n")
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TAVOR32_DOCS_DIR}/html
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVOR32_DOCS_DIR}
  COMMAND ${TAVOR32_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "API reference: ${TAVOR32_DOCS_DIR}/html/index.html"
  VERBATIM)
