# SPDX-License-Identifier: Apache-2.0
# Reads the library's export list, a module-definition file: the exported
# names go to `names_var`, and to `functions_var` the function each name
# stands for — itself, or for a second name (`Second = First`) the function it
# names. Used by the build and by the scripts that check or wrap the DLL.
function(tavor32_read_export_list def_file names_var functions_var)
  file(STRINGS ${def_file} lines)
  set(names "")
  set(functions "")
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^[ \t]+([A-Za-z0-9_]+)([ \t]*=[ \t]*([A-Za-z0-9_]+))?")
      list(APPEND names ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_3)
        list(APPEND functions ${CMAKE_MATCH_3})
      else()
        list(APPEND functions ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${functions_var} ${functions} PARENT_SCOPE)
endfunction()
