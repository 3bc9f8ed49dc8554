# SPDX-License-Identifier: Apache-2.0
# The build's options. The library itself needs only a C++ compiler and
# CMake; each option below builds on its own, with only what it names. Built
# inside another project (add_subdirectory), the library comes alone unless
# asked for more.
option(TAVOR32_BUILD_TESTS "Build the test suite (needs GoogleTest) and the benchmarks (when Google Benchmark is found)"
  ${PROJECT_IS_TOP_LEVEL})
option(TAVOR32_BUILD_TOOLS "Build the simulator and the command-line tools tavor, tavor-sim, tavor-spy"
  ${PROJECT_IS_TOP_LEVEL})
option(TAVOR32_BUILD_EXAMPLES "Build the example programs (needs a C compiler)" ${PROJECT_IS_TOP_LEVEL})
# Building shared libraries off (BUILD_SHARED_LIBS=OFF) asks for the static
# library too; the shared one is always built, as it carries the ABI.
if(DEFINED BUILD_SHARED_LIBS AND NOT BUILD_SHARED_LIBS)
  set(static_default ON)
else()
  set(static_default OFF)
endif()
option(TAVOR32_BUILD_STATIC "Also build the static library libtavor32.a (target tavor32::tavor32_static)" ${static_default})
option(TAVOR32_BUILD_FUZZERS "Build the libFuzzer targets (clang with its runtime libraries)" OFF)
option(TAVOR32_WARNINGS_AS_ERRORS "Stop at any compiler warning; the project's own presets turn this on" OFF)
option(TAVOR32_DEBIAN_PACKAGES "Lay the installation out for the Debian packages: documents by package, with copyright and changelog" OFF)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra)
  if(TAVOR32_WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
  endif()
endif()
