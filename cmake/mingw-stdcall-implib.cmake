# SPDX-License-Identifier: Apache-2.0
# Writes the import library of the 32-bit tavor32.dll.
#
# The DLL exports its __stdcall functions under their plain names
# (--kill-at), but a caller compiled with the header references the
# decorated names (_Name@N, N the bytes of arguments). The import library
# the linker writes from the plain export list offers only the plain names,
# so it is replaced by one that maps each decorated name onto the plain
# export. N is taken from the library's own objects, so it always matches
# the code.
#
# Run with cmake -P and:
#   NM       i686-w64-mingw32-nm
#   DLLTOOL  i686-w64-mingw32-dlltool
#   DEF      the export list (include/tavor32.def)
#   OBJECTS  the library's object files, |-separated
#   DLL      name of the DLL (tavor32.dll)
#   WORK     a scratch directory
#   OUT      the import library to write
# and optionally, for the import library in Microsoft's format as well:
#   LLVM_DLLTOOL  llvm-dlltool (empty: none is written)
#   MSVC_OUT      that import library (tavor32.lib)
foreach(var NM DLLTOOL DEF OBJECTS DLL WORK OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "mingw-stdcall-implib: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" objects "${OBJECTS}")
execute_process(COMMAND ${NM} --defined-only ${objects}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "mingw-stdcall-implib: ${NM} failed")
endif()

# Argument bytes of every decorated function symbol defined in the objects.
string(REGEX MATCHALL "[ \t]T _[A-Za-z0-9_]+@[0-9]+" decorated "${symbols}")
foreach(entry IN LISTS decorated)
  string(REGEX REPLACE "^[ \t]T _([A-Za-z0-9_]+)@([0-9]+)$" "\\1;\\2" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 bytes)
  set(stack_bytes_${name} ${bytes})
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/export-list.cmake)
tavor32_read_export_list(${DEF} names functions)
set(exports "")
foreach(name target IN ZIP_LISTS names functions)
  # A second name (Second = First) has the signature of the function it names.
  if(NOT DEFINED stack_bytes_${target})
    message(FATAL_ERROR "mingw-stdcall-implib: no __stdcall definition of ${target} in the objects")
  endif()
  string(APPEND exports "    ${name}@${stack_bytes_${target}}\n")
endforeach()

file(MAKE_DIRECTORY ${WORK})
set(decorated_def ${WORK}/tavor32-stdcall.def)
file(WRITE ${decorated_def} "LIBRARY ${DLL}\nEXPORTS\n${exports}")
execute_process(COMMAND ${DLLTOOL} --kill-at --def ${decorated_def} --dllname ${DLL} --output-lib ${OUT}
  RESULT_VARIABLE dlltool_result)
if(NOT dlltool_result EQUAL 0)
  message(FATAL_ERROR "mingw-stdcall-implib: ${DLLTOOL} failed")
endif()

if(LLVM_DLLTOOL)
  execute_process(COMMAND ${LLVM_DLLTOOL} -m i386 --kill-at -d ${decorated_def} -D ${DLL} -l ${MSVC_OUT}
    RESULT_VARIABLE llvm_result)
  if(NOT llvm_result EQUAL 0)
    message(FATAL_ERROR "mingw-stdcall-implib: ${LLVM_DLLTOOL} failed")
  endif()
endif()
