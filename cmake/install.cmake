# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` and the Debian packages put where. Every rule names
# the component of the package it goes to:
#   runtime  libtavor32-1     the shared library (the DLL on Windows)
#   dev      libtavor32-dev   header, libtavor32.so link, static library,
#                             tavor32.pc, CMake package, tavor32(3), examples
#   tools    tavor32-tools    tavor, tavor-sim, tavor-spy and their man pages
#                             (what the tools' folders install)
set(TAVOR32_PACKAGE_runtime libtavor32-${PROJECT_VERSION_MAJOR})
set(TAVOR32_PACKAGE_dev libtavor32-dev)
set(TAVOR32_PACKAGE_tools tavor32-tools)
set(TAVOR32_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavor32)

# Documents: one folder for a plain installation, one per package in a
# Debian one, which also carries each package's copyright and changelog.
foreach(component IN ITEMS runtime dev tools)
  if(TAVOR32_DEBIAN_PACKAGES)
    set(TAVOR32_DOCDIR_${component} ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TAVOR32_PACKAGE_${component}})
  else()
    set(TAVOR32_DOCDIR_${component} ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

# --- Libraries and header --------------------------------------------------
install(TARGETS tavor32 EXPORT tavor32Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(TARGET tavor32_static)
  install(TARGETS tavor32_static EXPORT tavor32Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# What a program that links the static library needs besides it: the C++
# run-time library (a C program's link does not bring it) and whatever the
# library links itself. For tavor32.pc's Libs.private and the CMake package.
set(TAVOR32_STATIC_LIBS "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(lib MATCHES "^(stdc\\+\\+|c\\+\\+|c\\+\\+abi|m)$")
    list(APPEND TAVOR32_STATIC_LIBS -l${lib})
  endif()
endforeach()
set(TAVOR32_CONFIG_DEPENDENCIES "")
if(TARGET tavor32_static)
  get_target_property(static_links tavor32_static LINK_LIBRARIES)
  if(NOT static_links)
    set(static_links "")
  endif()
  foreach(lib IN LISTS static_links)
    if(lib STREQUAL "Threads::Threads")
      list(PREPEND TAVOR32_STATIC_LIBS ${CMAKE_THREAD_LIBS_INIT})
      string(APPEND TAVOR32_CONFIG_DEPENDENCIES "find_dependency(Threads)\n")
    elseif(lib MATCHES "^[A-Za-z0-9_+.-]+$" AND NOT TARGET ${lib})
      list(PREPEND TAVOR32_STATIC_LIBS -l${lib})
    elseif(lib)
      message(FATAL_ERROR "install.cmake: tavor32_static links ${lib}; say here what its users need for it")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES TAVOR32_STATIC_LIBS)

# --- CMake package: find_package(tavor32 1.2) --------------------------------
# Same-major compatibility: 1.2 is found for a request of 1.0 to 1.2, not for
# 1.3 or 2.0. From the installation, the unpacked packages, or the build tree
# (-Dtavor32_DIR=<build folder>).
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavor32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
configure_package_config_file(cmake/tavor32Config.cmake.in ${PROJECT_BINARY_DIR}/install/tavor32Config.cmake
  INSTALL_DESTINATION ${TAVOR32_CMAKE_DIR})
configure_package_config_file(cmake/tavor32Config.cmake.in ${PROJECT_BINARY_DIR}/tavor32Config.cmake
  INSTALL_DESTINATION ${PROJECT_BINARY_DIR} INSTALL_PREFIX ${PROJECT_BINARY_DIR})
export(EXPORT tavor32Targets NAMESPACE tavor32:: FILE ${PROJECT_BINARY_DIR}/tavor32Targets.cmake)
install(EXPORT tavor32Targets NAMESPACE tavor32:: DESTINATION ${TAVOR32_CMAKE_DIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/install/tavor32Config.cmake ${PROJECT_BINARY_DIR}/tavor32ConfigVersion.cmake
  DESTINATION ${TAVOR32_CMAKE_DIR} COMPONENT dev)

# --- pkg-config ----------------------------------------------------------------
# Plain paths under the prefix given at install time (`cmake --install
# --prefix` included), so the file is written then. Relocated trees, such as
# unpacked packages, are a sysroot to pkg-config: PKG_CONFIG_SYSROOT_DIR.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(TAVOR32_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(TAVOR32_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
list(JOIN TAVOR32_STATIC_LIBS " " TAVOR32_PC_LIBS_PRIVATE)
install(CODE "
  set(TAVOR32_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TAVOR32_PC_LIBDIR [[${TAVOR32_PC_LIBDIR}]])
  set(TAVOR32_PC_INCLUDEDIR [[${TAVOR32_PC_INCLUDEDIR}]])
  set(TAVOR32_PC_LIBS_PRIVATE [[${TAVOR32_PC_LIBS_PRIVATE}]])
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/tavor32.pc.in]] [[${PROJECT_BINARY_DIR}/install/tavor32.pc]] @ONLY)
  " COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/install/tavor32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# --- Man pages: tavor32(3), and the tools' pages with the tools --------------
if(NOT WIN32)
  find_program(TAVOR32_GZIP gzip)
  set(man_pages ${PROJECT_SOURCE_DIR}/docs/tavor32.3)
  if(TAVOR32_BUILD_TOOLS)
    file(GLOB tool_pages ${PROJECT_SOURCE_DIR}/docs/*.1)
    list(APPEND man_pages ${tool_pages})
  endif()
  set(man_outputs "")
  foreach(page IN LISTS man_pages)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
    set(copy ${PROJECT_BINARY_DIR}/man/${name})
    set(output ${copy})
    if(TAVOR32_GZIP)
      set(output ${copy}.gz)
    endif()
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DIN=${page} -DOUT=${copy} -DVERSION=${PROJECT_VERSION} -DGZIP=${TAVOR32_GZIP}
              -P ${PROJECT_SOURCE_DIR}/cmake/man-page.cmake
      DEPENDS ${page} ${PROJECT_SOURCE_DIR}/cmake/man-page.cmake
      COMMENT "Man page ${name}" VERBATIM)
    list(APPEND man_outputs ${output})
    if(section STREQUAL "3")
      set(component dev)
    else()
      set(component tools)
    endif()
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  add_custom_target(tavor32_man_pages ALL DEPENDS ${man_outputs})
endif()

# --- Documents, examples, the udev rule sample ----------------------------------
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/permissions.md DESTINATION ${TAVOR32_DOCDIR_runtime} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/70-tavor32.rules DESTINATION ${TAVOR32_DOCDIR_runtime}/examples
    COMPONENT runtime)
endif()
# A Debian installation carries the licence in each package's copyright file.
if(NOT TAVOR32_DEBIAN_PACKAGES)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${TAVOR32_DOCDIR_runtime} COMPONENT runtime)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/windows.md ${PROJECT_SOURCE_DIR}/docs/ports.md
  DESTINATION ${TAVOR32_DOCDIR_dev} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${TAVOR32_DOCDIR_dev}/examples COMPONENT dev)
if(TAVOR32_BUILD_TOOLS AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tools.md DESTINATION ${TAVOR32_DOCDIR_tools} COMPONENT tools)
endif()
