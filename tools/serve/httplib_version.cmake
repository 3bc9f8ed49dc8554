# SPDX-License-Identifier: Apache-2.0
# The cpp-httplib versions tavor-serve is checked against.
#
# tools/serve/connection.cpp depends on how cpp-httplib works inside
# (Server::process_request, Server::svr_sock_, the content fields of a
# Response), which its releases change without notice. A version is allowed
# here only once that file has been checked against it, and the tests pass.
#
# As a script, for the test of the check itself:
#   cmake -DCPP_HTTPLIB_VERSION=0.11.4 -P httplib_version.cmake
set(TAVOR_SERVE_HTTPLIB_CHECKED "0.11")

function(tavor_serve_check_httplib version)
  string(REPLACE "." "\\." checked "${TAVOR_SERVE_HTTPLIB_CHECKED}")
  if(NOT version MATCHES "^${checked}\\.")
    message(FATAL_ERROR
      "tavor-serve is checked against cpp-httplib ${TAVOR_SERVE_HTTPLIB_CHECKED}.x only; this is "
      "cpp-httplib ${version}. tools/serve/connection.cpp depends on how cpp-httplib works inside: "
      "check it against ${version} and allow the version in tools/serve/httplib_version.cmake, or "
      "build without tavor-serve (-DTAVOR32_BUILD_SERVE=OFF).")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavor_serve_check_httplib("${CPP_HTTPLIB_VERSION}")
endif()
