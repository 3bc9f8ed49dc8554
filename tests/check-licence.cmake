# SPDX-License-Identifier: Apache-2.0
# Every source file of the project names its licence in an SPDX line near
# its top, in its own language's comment; the data the tests and the fuzz
# targets replay carry none.
#   cmake -DSOURCE=<the project's folder> -P check-licence.cmake
set(folders src include tools sim tests bench fuzz bindings examples cmake scripts packaging)
set(patterns *.cpp *.h *.hpp *.c *.cs *.py *.cmake *.cmake.in *.js *.css *.html *.def *.wxs *.targets
    CMakeLists.txt)
set(files ${SOURCE}/CMakeLists.txt)
foreach(folder IN LISTS folders)
  foreach(pattern IN LISTS patterns)
    file(GLOB_RECURSE found ${SOURCE}/${folder}/${pattern})
    list(APPEND files ${found})
  endforeach()
endforeach()
list(FILTER files EXCLUDE REGEX "/fuzz/corpus/|/tests/fixtures/|/build/|/__pycache__/|\\.egg-info/")
list(REMOVE_DUPLICATES files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no source files under ${SOURCE}")
endif()

set(missing "")
foreach(file IN LISTS files)
  file(READ ${file} head LIMIT 400)
  string(FIND "${head}" "SPDX-License-Identifier: Apache-2.0" at)
  if(at EQUAL -1)
    file(RELATIVE_PATH shown ${SOURCE} ${file})
    list(APPEND missing ${shown})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " shown)
  message(FATAL_ERROR "no SPDX-License-Identifier line near the top of:\n  ${shown}")
endif()
message(STATUS "${count} source files name their licence")
