# SPDX-License-Identifier: Apache-2.0
# The checks that judge a fuzz case (checks.h): the fuzz targets run them,
# and the tests over the memory port replay the corpus through them.
set(TAVOR32_FUZZ_CHECK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/card_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/magstripe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handle_face.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telnet_stream.cpp)
