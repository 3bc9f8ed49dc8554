# SPDX-License-Identifier: Apache-2.0
# The part of the MinGW-w64 cross-builds that both Windows targets share; the
# two toolchain files name the compiler triplet and the processor, then
# include this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: its C++ library has the std::mutex that the
# Windows suite's GoogleTest needs. The DLL has no threads and imports no
# threading run-time (the suite checks its imports).
find_program(CMAKE_C_COMPILER NAMES ${TAVOR32_MINGW_TRIPLET}-gcc-posix ${TAVOR32_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TAVOR32_MINGW_TRIPLET}-g++-posix ${TAVOR32_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TAVOR32_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVOR32_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
