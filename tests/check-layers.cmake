# SPDX-License-Identifier: Apache-2.0
# The include rules of docs/architecture.md, over the sources:
#  - protocol code (src/frames, src/tags, src/reader, src/magstripe) includes
#    of the library's own headers only link/, frames/, its own folder and the
#    face glue at the top of src/;
#  - src/link includes of the port layer only its interface (port/port.h,
#    port/open_failure.h), no backend;
#  - only src/port, src/net and src/os include platform headers;
#  - the tools and the simulator include none of the library's sources.
#   cmake -DSOURCE=<the project's folder> -P check-layers.cmake
set(library_header "^(api|link|port|net|os|frames|tags|reader|magstripe)/|^(faces|status|export)\\.h$")
set(platform_header
    "^(windows|winsock2|ws2tcpip|setupapi|devguid|initguid|termios|unistd|fcntl|poll|pthread|netdb|dirent|pwd|grp|dlfcn|libudev)\\.h$|^(sys|netinet|arpa|linux|asm)/")
set(failures "")

# The includes of `file` as "q:NAME" (quoted) and "a:NAME" (angle brackets).
function(includes_of file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "include[ \t]*\"([^\"]+)\"")
      list(APPEND found "q:${CMAKE_MATCH_1}")
    elseif(line MATCHES "include[ \t]*<([^>]+)>")
      list(APPEND found "a:${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

macro(fail file text)
  file(RELATIVE_PATH shown ${SOURCE} ${file})
  list(APPEND failures "${shown}: ${text}")
endmacro()

file(GLOB_RECURSE library_files ${SOURCE}/src/*.cpp ${SOURCE}/src/*.h)
foreach(file IN LISTS library_files)
  file(RELATIVE_PATH inside ${SOURCE}/src ${file})
  string(REGEX REPLACE "/.*" "" folder "${inside}")
  includes_of(${file} found)
  foreach(include IN LISTS found)
    string(SUBSTRING "${include}" 2 -1 name)
    if(include MATCHES "^a:" AND name MATCHES "${platform_header}" AND NOT folder MATCHES "^(port|net|os)$")
      fail(${file} "a platform header <${name}> outside port/, net/ and os/")
    endif()
    if(include MATCHES "^q:" AND folder MATCHES "^(frames|tags|reader|magstripe)$"
       AND name MATCHES "${library_header}" AND NOT name MATCHES "^(link|frames|${folder})/|^(faces|status|export)\\.h$")
      fail(${file} "protocol code includes \"${name}\"")
    endif()
    if(include MATCHES "^q:" AND folder STREQUAL "link" AND name MATCHES "^(port|net)/"
       AND NOT name MATCHES "^port/(port|open_failure)\\.h$")
      fail(${file} "the link includes \"${name}\", which is no part of the port interface")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE outside_files ${SOURCE}/tools/*.cpp ${SOURCE}/tools/*.h ${SOURCE}/sim/*.cpp ${SOURCE}/sim/*.h)
foreach(file IN LISTS outside_files)
  includes_of(${file} found)
  foreach(include IN LISTS found)
    string(SUBSTRING "${include}" 2 -1 name)
    if(include MATCHES "^q:" AND (name MATCHES "${library_header}" OR name MATCHES "(^|/)src/"))
      fail(${file} "includes the library's own \"${name}\"")
    endif()
  endforeach()
endforeach()

list(LENGTH library_files library_count)
if(library_count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE}/src")
endif()
if(failures)
  list(JOIN failures "\n  " shown)
  message(FATAL_ERROR "the layers' include rules (docs/architecture.md) are broken:\n  ${shown}")
endif()
message(STATUS "the include rules hold over ${library_count} library files")
