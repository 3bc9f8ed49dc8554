# SPDX-License-Identifier: Apache-2.0
# Tests of the command-line tools: tools_test.cpp and its neighbours run the
# built tavor, tavor-sim and tavor-spy (and tavor-under-root), whose paths
# come in as compile definitions; trace_decode_test.cpp, output_file_test.cpp and
# commands_test.cpp drive the shared pieces directly.
if(TARGET tavor AND TARGET tavor-sim AND TARGET tavor-spy)
  # tavor over the serial ports of a system tree a test makes, which the
  # library lists through its internal root: --device auto and ports --probe
  # see only the test's pseudo-terminals, never a port of the machine.
  add_executable(tavor-under-root ${CMAKE_CURRENT_LIST_DIR}/support/tavor_under_root.cpp
    ${PROJECT_SOURCE_DIR}/src/port/list.cpp ${PROJECT_SOURCE_DIR}/src/port/list_linux.cpp)
  target_include_directories(tavor-under-root PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavor-under-root PRIVATE tavor_tool)
  target_compile_definitions(tavor32_tests PRIVATE
    TAVOR_TOOL="$<TARGET_FILE:tavor>"
    TAVOR_UNDER_ROOT="$<TARGET_FILE:tavor-under-root>"
    TAVOR_SIM_TOOL="$<TARGET_FILE:tavor-sim>"
    TAVOR_SPY_TOOL="$<TARGET_FILE:tavor-spy>"
    TAVOR_MAN_PAGE="${PROJECT_SOURCE_DIR}/docs/tavor.1"
    TAVOR_TOOLS_PAGE="${PROJECT_SOURCE_DIR}/docs/tools.md")
  target_link_libraries(tavor32_tests PRIVATE tavor_commands tavor_tools_support)
  add_dependencies(tavor32_tests tavor tavor-under-root tavor-sim tavor-spy)
endif()
