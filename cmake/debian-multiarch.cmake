# CPack post-build script: adds each package's Multi-Arch field, which
# CPack's Debian generator does not write, after the Architecture field.
# CPACK_TAVOR32_MULTIARCH lists package=value; CPACK_PACKAGE_FILES the
# packages just made.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "(^|\n)Package: ([^\n]+)")
    message(FATAL_ERROR "debian-multiarch: ${deb} has no Package field")
  endif()
  set(package ${CMAKE_MATCH_2})
  set(value "")
  foreach(entry IN LISTS CPACK_TAVOR32_MULTIARCH)
    if(entry MATCHES "^${package}=(.+)$")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT value)
    message(FATAL_ERROR "debian-multiarch: no Multi-Arch value for ${package}")
  endif()
  string(REGEX REPLACE "(\nArchitecture: [^\n]+\n)" "\\1Multi-Arch: ${value}\n" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
