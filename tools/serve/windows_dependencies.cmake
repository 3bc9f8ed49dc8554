# SPDX-License-Identifier: Apache-2.0
# cpp-httplib and nlohmann-json for the Windows build of tavor-serve. Both
# are header-only libraries, but Debian's libcpp-httplib-dev is split into
# declarations and a Linux shared library: the Windows build takes the
# whole header from the Debian source package of the same version, which
# scripts/setup --windows puts in /usr/src/cpp-httplib. nlohmann-json is
# Debian's own header. Each is copied alone into the build folder, so that
# the cross-compiler sees no other header of the Linux system.
set(TAVOR32_HTTPLIB_SOURCE /usr/src/cpp-httplib CACHE PATH
  "cpp-httplib's source (its single httplib.h) for the Windows build of tavor-serve")
set(TAVOR32_NLOHMANN_JSON_INCLUDE /usr/include CACHE PATH
  "The folder that holds nlohmann/json.hpp, for the Windows build of tavor-serve")

set(CPP_HTTPLIB_FOUND FALSE)
set(nlohmann_json_FOUND FALSE)
set(header ${TAVOR32_HTTPLIB_SOURCE}/httplib.h)
if(NOT EXISTS ${header} OR NOT EXISTS ${TAVOR32_NLOHMANN_JSON_INCLUDE}/nlohmann/json.hpp)
  return()
endif()
file(STRINGS ${header} version_line REGEX "^#define CPPHTTPLIB_VERSION \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" CPP_HTTPLIB_VERSION "${version_line}")
# The split declarations-only header has no implementation to build with.
file(STRINGS ${header} implementation REGEX "^inline .*Server::Server\\(\\)")
if(NOT implementation)
  message(STATUS "${header} holds cpp-httplib's declarations only (no implementation)")
  return()
endif()

set(third_party ${CMAKE_BINARY_DIR}/third_party/include)
configure_file(${header} ${third_party}/httplib.h COPYONLY)
file(COPY ${TAVOR32_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${third_party})
add_library(PkgConfig::CPP_HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::CPP_HTTPLIB SYSTEM INTERFACE ${third_party})
target_link_libraries(PkgConfig::CPP_HTTPLIB INTERFACE ws2_32)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${third_party})
set(CPP_HTTPLIB_FOUND TRUE)
set(nlohmann_json_FOUND TRUE)
