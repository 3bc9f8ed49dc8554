# Tests of the command-line tools: tools_test.cpp and its neighbours run the
# built tavor, tavor-sim and tavor-spy, whose paths come in as compile
# definitions; trace_decode_test.cpp, output_file_test.cpp and
# commands_test.cpp drive the shared pieces directly.
if(TARGET tavor AND TARGET tavor-sim AND TARGET tavor-spy)
  target_compile_definitions(tavor32_tests PRIVATE
    TAVOR_TOOL="$<TARGET_FILE:tavor>"
    TAVOR_SIM_TOOL="$<TARGET_FILE:tavor-sim>"
    TAVOR_SPY_TOOL="$<TARGET_FILE:tavor-spy>"
    TAVOR_MAN_PAGE="${PROJECT_SOURCE_DIR}/docs/tavor.1"
    TAVOR_TOOLS_PAGE="${PROJECT_SOURCE_DIR}/docs/tools.md")
  target_link_libraries(tavor32_tests PRIVATE tavor_commands tavor_tools_support)
  add_dependencies(tavor32_tests tavor tavor-sim tavor-spy)
endif()
