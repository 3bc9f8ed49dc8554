# SPDX-License-Identifier: Apache-2.0
# Tests of the bindings' examples and of the Python and .NET bindings,
# against the built library and tavor-sim (the C++ header's own tests are
# tests/cpp_binding_test.cpp, part of the suite).
if(NOT TARGET tavor-sim OR NOT TARGET tavor)
  return()
endif()

# Each example, run by tavor-sim on its COM1, must print the simulated tag's ROM page.
set(TAVOR32_EXAMPLE_ROM "rom +A8 25 61 2C")
# An example's complaint fails the test even after the ROM page came out.
set(TAVOR32_EXAMPLE_FAILED "read_tag:|ReadTag:")
if(TARGET tavor32-cpp-example)
  add_test(NAME cpp.example COMMAND tavor-sim --no-pacing -- $<TARGET_FILE:tavor32-cpp-example>)
  set_tests_properties(cpp.example PROPERTIES TIMEOUT 60
    PASS_REGULAR_EXPRESSION "${TAVOR32_EXAMPLE_ROM}" FAIL_REGULAR_EXPRESSION "${TAVOR32_EXAMPLE_FAILED}")
endif()

# Python and Mono load the library into their own process, which cannot take
# a sanitizer build's library.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

set(TAVOR32_BINDING_DIR ${CMAKE_CURRENT_LIST_DIR})
# The ports the bindings list are checked against tavor's list of them.
set(TAVOR32_BINDING_ENV
  "TAVOR32_LIBRARY=$<TARGET_FILE:tavor32>"
  "TAVOR_SIM=$<TARGET_FILE:tavor-sim>"
  "TAVOR_TOOL=$<TARGET_FILE:tavor>")

# Python: Debian's interpreter, which has Debian's pytest, setuptools and wheel.
set(TAVOR32_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with pytest, for the Python binding's tests")
execute_process(COMMAND ${TAVOR32_PYTHON} -c "import pytest, setuptools, wheel, venv"
  RESULT_VARIABLE python_missing OUTPUT_QUIET ERROR_QUIET)
if(python_missing)
  message(STATUS "Python binding tests left out: ${TAVOR32_PYTHON} lacks pytest, setuptools, wheel or venv "
                 "(scripts/setup installs them)")
else()
  foreach(part reader errors threads ports install)
    add_test(NAME python.${part}
      COMMAND ${TAVOR32_PYTHON} -m pytest -q -p no:cacheprovider
        --basetemp=${CMAKE_CURRENT_BINARY_DIR}/python-${part} tests/test_${part}.py
      WORKING_DIRECTORY ${TAVOR32_BINDING_DIR}/python)
    set_tests_properties(python.${part} PROPERTIES TIMEOUT 180
      ENVIRONMENT "${TAVOR32_BINDING_ENV};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()

# .NET: Tavor32.cs and its test program, compiled with Mono's C# compiler.
find_program(TAVOR32_MCS mcs)
find_program(TAVOR32_MONO mono)
if(NOT TAVOR32_MCS OR NOT TAVOR32_MONO)
  message(STATUS ".NET binding test left out: no mcs or mono (scripts/setup installs mono-mcs and mono-runtime)")
else()
  set(declarations ${TAVOR32_BINDING_DIR}/dotnet/Tavor32.cs)
  set(dotnet_test ${CMAKE_CURRENT_BINARY_DIR}/Tavor32Test.exe)
  set(dotnet_example ${CMAKE_CURRENT_BINARY_DIR}/ReadTag.exe)
  foreach(program test example)
    if(program STREQUAL "test")
      set(source ${TAVOR32_BINDING_DIR}/dotnet/tests/Tavor32Test.cs)
    else()
      set(source ${PROJECT_SOURCE_DIR}/examples/dotnet/ReadTag.cs)
    endif()
    add_custom_command(OUTPUT ${dotnet_${program}}
      COMMAND ${TAVOR32_MCS} -warnaserror -nologo -out:${dotnet_${program}} ${declarations} ${source}
      DEPENDS ${declarations} ${source}
      COMMENT "Compiling the .NET binding's ${program} program with mcs"
      VERBATIM)
  endforeach()
  add_custom_target(tavor32_dotnet_programs ALL DEPENDS ${dotnet_test} ${dotnet_example})
  # DllImport("tavor32") finds libtavor32.so through the loader's path.
  set(mono_env "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:tavor32>")
  add_test(NAME dotnet.reader COMMAND ${TAVOR32_MONO} ${dotnet_test} $<TARGET_FILE:tavor-sim> $<TARGET_FILE:tavor>)
  set_tests_properties(dotnet.reader PROPERTIES TIMEOUT 120 ENVIRONMENT "${TAVOR32_BINDING_ENV};${mono_env}")
  add_test(NAME dotnet.example COMMAND tavor-sim --no-pacing -- ${TAVOR32_MONO} ${dotnet_example})
  set_tests_properties(dotnet.example PROPERTIES TIMEOUT 60 ENVIRONMENT "${mono_env}"
    PASS_REGULAR_EXPRESSION "${TAVOR32_EXAMPLE_ROM}" FAIL_REGULAR_EXPRESSION "${TAVOR32_EXAMPLE_FAILED}")
endif()
