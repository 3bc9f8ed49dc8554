# SPDX-License-Identifier: Apache-2.0
# Writes an installable copy of a man page: the source field of its .TH line
# names this version of tavor32, and the copy is compressed with gzip -9n
# (no name, no time stamp: the same bytes on every build) when GZIP is set.
#
# Run with cmake -P and:
#   IN       the page (docs/tavor.1)
#   OUT      the copy to write, without .gz
#   VERSION  the project's version
#   GZIP     gzip, or empty for an uncompressed copy
foreach(var IN ITEMS IN OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man-page: ${var} is not set")
  endif()
endforeach()

file(READ ${IN} page)
string(REGEX REPLACE "(\n|^)(\\.TH [^\n]*)\"tavor32 [0-9.]+\"" "\\1\\2\"tavor32 ${VERSION}\"" page "${page}")
file(WRITE ${OUT} "${page}")
if(GZIP)
  execute_process(COMMAND ${GZIP} -9nf ${OUT} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "man-page: ${GZIP} failed on ${OUT}")
  endif()
endif()
