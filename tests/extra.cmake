# SPDX-License-Identifier: Apache-2.0
include(${CMAKE_CURRENT_LIST_DIR}/tools.cmake)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/soak ${CMAKE_CURRENT_BINARY_DIR}/soak)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/memory ${CMAKE_CURRENT_BINARY_DIR}/memory)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/serve ${CMAKE_CURRENT_BINARY_DIR}/serve)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/interposed ${CMAKE_CURRENT_BINARY_DIR}/interposed)
