# SPDX-License-Identifier: Apache-2.0
# tavor32's CMake package in the Windows zip (scripts/package-windows), for
# MSVC, clang-cl and MinGW projects:
#
#   find_package(tavor32 1.2 REQUIRED)        # CMAKE_PREFIX_PATH: the zip's folder
#   target_link_libraries(app PRIVATE tavor32::tavor32)
#   add_custom_command(TARGET app POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
#                      ${TAVOR32_DLL} $<TARGET_FILE_DIR:app>)
#
# The 32- or the 64-bit DLL follows the project's target; Microsoft's linker
# (and lld-link) takes tavor32.lib, MinGW's libtavor32.dll.a. TAVOR32_DLL is
# the DLL a program needs beside it. COMPONENTS: shared (the zip has no static
# library).
get_filename_component(_tavor32_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tavor32_arch x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_tavor32_arch x86)
else()
  set(tavor32_FOUND FALSE)
  set(tavor32_NOT_FOUND_MESSAGE "tavor32: no C or C++ language enabled, so the target's word size is unknown")
  return()
endif()

if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_tavor32_implib "${_tavor32_root}/lib/${_tavor32_arch}/tavor32.lib")
else()
  set(_tavor32_implib "${_tavor32_root}/lib/${_tavor32_arch}/libtavor32.dll.a")
endif()
set(TAVOR32_DLL "${_tavor32_root}/bin/${_tavor32_arch}/tavor32.dll")

if(NOT TARGET tavor32::tavor32)
  add_library(tavor32::tavor32 SHARED IMPORTED)
  set_target_properties(tavor32::tavor32 PROPERTIES
    IMPORTED_LOCATION "${TAVOR32_DLL}"
    IMPORTED_IMPLIB "${_tavor32_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tavor32_root}/include")
endif()

set(tavor32_shared_FOUND TRUE)
foreach(_tavor32_component IN LISTS tavor32_FIND_COMPONENTS)
  if(NOT _tavor32_component STREQUAL "shared" AND tavor32_FIND_REQUIRED_${_tavor32_component})
    set(tavor32_FOUND FALSE)
    set(tavor32_NOT_FOUND_MESSAGE "tavor32: the Windows zip has no component '${_tavor32_component}' (only shared)")
  endif()
endforeach()
unset(_tavor32_component)
unset(_tavor32_arch)
unset(_tavor32_implib)
unset(_tavor32_root)
