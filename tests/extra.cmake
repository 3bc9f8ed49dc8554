include(${CMAKE_CURRENT_LIST_DIR}/tools.cmake)
