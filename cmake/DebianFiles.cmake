# Run by cpack on the staging tree before the packages are made: each package gets the copyright file and
# the changelog that Debian requires under /usr/share/doc/<package>/, and its manual pages are compressed.
# gzip -n keeps no name or time stamp, so that the same tree gives the same files.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return() # the source package and other generators take the tree as it is
endif()
find_program(GZIP gzip REQUIRED)
find_program(DATE date REQUIRED)
execute_process(COMMAND ${DATE} -u -R -d "${CPACK_OSTREL_RELEASE_DATE}" OUTPUT_VARIABLE released
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_OSTREL_SOURCE_DIR}/cmake/debian/copyright ${doc}/copyright)
  file(WRITE ${doc}/changelog "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${released}
")
  # the static sender is deliberate (it forks a child for every request), which lintian is told
  if(package STREQUAL CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME AND CPACK_OSTREL_STATIC_SENDER)
    file(WRITE ${root}/share/lintian/overrides/${package}
         "${package}: statically-linked-binary [usr/bin/ostrel_sender]\n")
  endif()
  file(GLOB pages ${root}/share/man/man?/*.[1-9])
  foreach(file IN LISTS pages ITEMS ${doc}/changelog)
    execute_process(COMMAND ${GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()
