# SPDX-License-Identifier: Apache-2.0
# The header states the version it belongs to in TAVOR32_VERSION_MAJOR,
# _MINOR and _PATCH, written out so that the header stands alone wherever it
# is copied; configuring stops when they differ from the project's version
# (a change of the project's version configures anew).
function(tavor32_check_header_version header)
  file(STRINGS ${header} lines REGEX "^#define TAVOR32_VERSION_(MAJOR|MINOR|PATCH) ")
  foreach(part MAJOR MINOR PATCH)
    set(value "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define TAVOR32_VERSION_${part} +([0-9]+)([ \t].*)?$")
        set(value ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(NOT value STREQUAL PROJECT_VERSION_${part})
      message(FATAL_ERROR "${header}: TAVOR32_VERSION_${part} is '${value}', but the project's version "
                          "is ${PROJECT_VERSION}: set the header's version macros to ${PROJECT_VERSION}")
    endif()
  endforeach()
endfunction()
