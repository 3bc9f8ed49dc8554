# SPDX-License-Identifier: Apache-2.0
# tavor32.dll: the Windows shape of the shared library.
#
# - The file is tavor32.dll, without the "lib" prefix, and the import library
#   libtavor32.dll.a sits beside it for MinGW (and other) linkers.
# - The export list is the module-definition file include/tavor32.def, so
#   exactly its 33 names leave the DLL. On 32-bit Windows the functions are
#   __stdcall; --kill-at keeps the @N suffix out of the exported names while
#   the import library still resolves the decorated names that callers of
#   the header reference.
# - tavor32.lib, an import library in Microsoft's format, is made from the
#   same list for MSVC and lld-link users (below).
# - libgcc and libstdc++ are linked in, so the DLL needs only system DLLs:
#   KERNEL32, USER32, WS2_32, SetupAPI, ADVAPI32 and the C run-time.
set_target_properties(tavor32 PROPERTIES
  PREFIX ""
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a")
target_sources(tavor32 PRIVATE ${TAVOR32_EXPORT_LIST})
target_link_options(tavor32 PRIVATE -static-libgcc -static-libstdc++ -Wl,--kill-at -Wl,--no-undefined)
target_link_libraries(tavor32 PRIVATE kernel32 user32)

# tavor32.lib, the import library for Microsoft's linker (and lld-link),
# from the same export list, when LLVM's dlltool is there (Debian: llvm). It
# is installed beside the MinGW one, with the export list itself for other
# toolchains.
find_program(TAVOR32_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
set(TAVOR32_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/tavor32.lib)
if(TAVOR32_LLVM_DLLTOOL)
  install(FILES ${TAVOR32_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  message(STATUS "No llvm-dlltool: tavor32.lib for Microsoft's linker is not made (Debian: llvm)")
endif()
install(FILES ${TAVOR32_EXPORT_LIST} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # Plain names in the export list resolve to the decorated __stdcall
  # definitions; that is intended, so the linker need not warn of it.
  target_link_options(tavor32 PRIVATE -Wl,--enable-stdcall-fixup)
  if(NOT CMAKE_DLLTOOL)
    find_program(CMAKE_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
  endif()
  # Both import libraries map the decorated names: the one for Microsoft's
  # linker is written only with LLVM_DLLTOOL set.
  add_custom_command(TARGET tavor32 POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL} -DDEF=${TAVOR32_EXPORT_LIST}
      "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:tavor32_common>;$<TARGET_OBJECTS:tavor32_platform>,|>" -DDLL=$<TARGET_FILE_NAME:tavor32>
      -DWORK=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/tavor32-implib -DOUT=$<TARGET_LINKER_FILE:tavor32>
      "-DLLVM_DLLTOOL=${TAVOR32_LLVM_DLLTOOL}" -DMSVC_OUT=${TAVOR32_MSVC_IMPLIB}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/mingw-stdcall-implib.cmake
    COMMENT "Writing the __stdcall import libraries of tavor32.dll"
    VERBATIM)
elseif(TAVOR32_LLVM_DLLTOOL)
  add_custom_command(TARGET tavor32 POST_BUILD
    COMMAND ${TAVOR32_LLVM_DLLTOOL} -m i386:x86-64 -d ${TAVOR32_EXPORT_LIST} -D $<TARGET_FILE_NAME:tavor32>
      -l ${TAVOR32_MSVC_IMPLIB}
    COMMENT "Writing tavor32.lib, the import library for Microsoft's linker"
    VERBATIM)
endif()

# Programs land beside the DLL, where Windows looks for it first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
