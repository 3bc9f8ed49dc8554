# SPDX-License-Identifier: Apache-2.0
# Checks tavor32.dll from its PE headers (objdump -p): it exports exactly the
# names of the export list, undecorated, and imports from KERNEL32, USER32,
# Winsock (WS2_32, for readers behind the network), SetupAPI and ADVAPI32 (the
# device manager and the registry, for the list of ports) and the system C
# run-time only.
#
# Run with cmake -P and: OBJDUMP, DLL, DEF.
foreach(var OBJDUMP DLL DEF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check-dll: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/export-list.cmake)
tavor32_read_export_list(${DEF} wanted functions)
list(SORT wanted)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "check-dll: ${OBJDUMP} -p ${DLL} failed")
endif()

# The export names: the lines of the [Ordinal/Name Pointer] Table, up to the
# blank line that ends it.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${headers}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND exported "${name}")
endforeach()
list(SORT exported)

set(failed FALSE)
if(NOT exported STREQUAL wanted)
  set(missing ${wanted})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${wanted})
  message(SEND_ERROR "check-dll: the export table differs from the export list\n  missing: ${missing}\n  not in the list: ${extra}")
  set(failed TRUE)
endif()
list(LENGTH exported count)

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
set(imported "")
foreach(entry IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" name "${entry}")
  string(TOLOWER "${name}" name)
  list(APPEND imported "${name}")
endforeach()
list(SORT imported)
set(allowed advapi32.dll kernel32.dll msvcrt.dll setupapi.dll user32.dll ws2_32.dll)
if(NOT imported STREQUAL allowed)
  message(SEND_ERROR "check-dll: imports ${imported}; wanted exactly ${allowed}")
  set(failed TRUE)
endif()

if(NOT failed)
  message(STATUS "${DLL}: ${count} exports as listed, imports ${imported}")
endif()
