# Debian packages with `cpack -G DEB` in the build tree: "ostrel" (the programs, their manual pages and
# completion) and "libostrel-dev" (library, headers, pkg-config file, CMake package). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for the multiarch library directory. The programs' dependencies come from
# dpkg-shlibdeps; the development package depends on the packages that own what the library links.
set(OSTREL_PACKAGE_MAINTAINER "ostrel developers <ostrel@packages.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OSTREL_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ostrel)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "sender of values to a monitoring server's trapper port
ostrel_sender pushes item values to the trapper port of a monitoring server:
one value from the command line, or many from a file or standard input,
optionally with timestamps or in real time, in framed JSON requests.
ostrel_trapper is a small receiving server for local use and tests.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libostrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "library of the ostrel monitoring sender (development files)
libostrel is a static C++20 library: framed TCP client and listener, JSON
writer and reader, option and configuration-file parsers, logging, child
processes, semaphore locks and utilities for item keys, numbers, time
periods and text encodings. Headers are included as <ostrel/json.h>; the
package has a pkg-config file and a CMake package (ostrel::ostrel).")

# The development package: a program that links the static library links what the library links, so
# the package needs the packages owning those files. Imported targets are global (top-level setting).
function(ostrel_owner_packages out)
  find_program(OSTREL_DPKG_QUERY dpkg-query)
  set(owners "")
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen OR lib MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen ${lib})
    set(file "")
    if(TARGET ${lib})
      get_target_property(imported ${lib} IMPORTED)
      if(NOT imported)
        continue()
      endif()
      get_target_property(type ${lib} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(file ${lib} LOCATION)
      endif()
      get_target_property(more ${lib} INTERFACE_LINK_LIBRARIES)
      if(more)
        list(APPEND pending ${more})
      endif()
    elseif(IS_ABSOLUTE "${lib}")
      set(file ${lib})
    endif()
    if(file AND OSTREL_DPKG_QUERY)
      execute_process(COMMAND ${OSTREL_DPKG_QUERY} -S ${file} OUTPUT_VARIABLE owner RESULT_VARIABLE rc
                      ERROR_QUIET)
      if(rc EQUAL 0)
        string(REGEX REPLACE "^([^:,]+).*" "\\1" owner "${owner}")
        list(APPEND owners ${owner})
      endif()
    endif()
  endwhile()
  list(REMOVE_DUPLICATES owners)
  set(${out} ${owners} PARENT_SCOPE)
endfunction()
get_target_property(OSTREL_LINKED ostrel LINK_LIBRARIES)
if(OSTREL_LINKED)
  ostrel_owner_packages(OSTREL_DEV_DEPENDS ${OSTREL_LINKED})
  list(JOIN OSTREL_DEV_DEPENDS ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
endif()

# Copyright and changelog of each package, compressed manual pages: added to the staging tree.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/DebianFiles.cmake)
set(CPACK_OSTREL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_OSTREL_RELEASE_DATE ${OSTREL_RELEASE_DATE})
set(CPACK_OSTREL_STATIC_SENDER ${OSTREL_STATIC_SENDER})

# `make package_source`: the tree as committed, without build trees or git's files
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\.git$" "/\\.git/" "/compile_commands\\.json$" "__pycache__")

include(CPack)
