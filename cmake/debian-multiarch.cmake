# SPDX-License-Identifier: Apache-2.0
# CPack post-build script for the Debian packages:
# - adds each package's Multi-Arch field, which CPack's Debian generator does
#   not write, after the Architecture field (CPACK_TAVOR32_MULTIARCH lists
#   package=value);
# - drops the postinst and postrm that CPack writes to run ldconfig: the
#   package's ldconfig trigger does that.
# CPACK_PACKAGE_FILES lists the packages just made.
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
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]+\n)" "\\1\\2Multi-Arch: ${value}\n" control "${control}")
  if(NOT control MATCHES "\nMulti-Arch: ")
    message(FATAL_ERROR "debian-multiarch: ${deb} has no Architecture field")
  endif()
  file(WRITE ${tree}/DEBIAN/control "${control}")
  foreach(script IN ITEMS postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      string(REGEX REPLACE "#![^\n]*\n|set -e\n|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n|fi\n|[ \t\n]+" "" commands "${text}")
      if(commands STREQUAL "ldconfig")
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endif()
  endforeach()
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
