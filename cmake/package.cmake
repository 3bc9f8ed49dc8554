# SPDX-License-Identifier: Apache-2.0
# Debian packages with CPack, made by scripts/package (the `package` presets):
#   libtavor32-1    the shared library, named after its SONAME; Multi-Arch: same
#   libtavor32-dev  header, static library, tavor32.pc, CMake package,
#                   tavor32(3), examples; Multi-Arch: same
#   tavor32-tools   tavor, tavor-sim, tavor-spy, tavor-serve; Multi-Arch: foreign
# The packages take the installation's components (cmake/install.cmake);
# configure with TAVOR32_DEBIAN_PACKAGES=ON and CMAKE_INSTALL_PREFIX=/usr.
if(WIN32 OR NOT PROJECT_IS_TOP_LEVEL OR NOT TAVOR32_DEBIAN_PACKAGES)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "TAVOR32_DEBIAN_PACKAGES needs CMAKE_INSTALL_PREFIX=/usr, not ${CMAKE_INSTALL_PREFIX}")
endif()

set(TAVOR32_DEBIAN_RELEASE 1)
set(TAVOR32_DEBIAN_VERSION ${PROJECT_VERSION}-${TAVOR32_DEBIAN_RELEASE})
set(TAVOR32_PACKAGE_MAINTAINER "tavor32 maintainers <maintainers@tavor32.invalid>"
  CACHE STRING "The Maintainer field of the Debian packages: name <address>")
set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(components runtime dev)
if(TAVOR32_BUILD_TOOLS)
  list(APPEND components tools)
endif()

# The changelog's first entry is the version being packaged.
file(STRINGS ${debian}/changelog first_entry LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern ${TAVOR32_DEBIAN_VERSION})
if(NOT first_entry MATCHES "^tavor32 \\(${version_pattern}\\) ")
  message(FATAL_ERROR "${debian}/changelog: the first entry is '${first_entry}', "
                      "but the packages are version ${TAVOR32_DEBIAN_VERSION}: add its entry")
endif()
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
find_program(TAVOR32_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${debian}/changelog ${changelog}
  COMMAND ${TAVOR32_GZIP} -9nf ${changelog}
  DEPENDS ${debian}/changelog
  COMMENT "changelog.Debian.gz" VERBATIM)
add_custom_target(tavor32_debian_changelog ALL DEPENDS ${changelog}.gz)
foreach(component IN LISTS components)
  install(FILES ${debian}/copyright ${changelog}.gz DESTINATION ${TAVOR32_DOCDIR_${component}}
    COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavor32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAVOR32_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "the tavor32 developers")
# Each package's description below starts with its own summary line; CPack
# puts a package-wide summary before it unless that is left at its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Installed under DESTDIR with the real prefix, so that what is written at
# install time (tavor32.pc) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAVOR32_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAVOR32_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE tavor32)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies on the system's libraries from dpkg-shlibdeps; the tools find
# libtavor32.so.1 in the build folder and depend on its package by version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(about "tavor32 drives a desk-top contactless card reader/writer on a serial port:
AT88RF256-12 memory tags, TI transponders and EM4100 tags, and the
magnetic-stripe module behind the same port. Programs call the reader's 33
legacy C functions on a default reader, or open any number of readers as
handles (tavor32_*) and use them from any thread.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TAVOR32_PACKAGE_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "driver library for the tavor32 card reader/writer
${about}

This package contains the shared library.")
# shlibs: programs built against 1.2 need at least 1.2; ldconfig runs by
# trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${debian}/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TAVOR32_PACKAGE_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TAVOR32_PACKAGE_runtime} (= ${TAVOR32_DEBIAN_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for the tavor32 card reader/writer - development files
${about}

This package contains the header, the static library, the pkg-config file,
the CMake package, the tavor32(3) manual page and example programs.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TAVOR32_PACKAGE_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${TAVOR32_PACKAGE_runtime} (= ${TAVOR32_DEBIAN_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for the tavor32 card reader/writer
${about}

This package contains tavor, which runs one operation of the reader per call
for trying it by hand and for scripts; tavor-sim, a simulated reader on a
pseudo-terminal for developing without one; tavor-spy, which relays and
decodes the traffic between a program and a reader; and tavor-serve, which
serves readers to web applications over a local HTTP API, with a page.")

# CPack writes no Multi-Arch field; this adds it to the finished packages.
set(CPACK_TAVOR32_MULTIARCH
  "${TAVOR32_PACKAGE_runtime}=same" "${TAVOR32_PACKAGE_dev}=same" "${TAVOR32_PACKAGE_tools}=foreign")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-multiarch.cmake)

include(CPack)
