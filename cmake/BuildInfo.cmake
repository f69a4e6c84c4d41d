# SPDX-License-Identifier: MIT
# Version, revision, release date and compilation time shown by the programs' -V.
set(OSTREL_RELEASE_DATE "22 December 2026" CACHE STRING "Release date shown by -V")
set(OSTREL_REVISION "" CACHE STRING "Revision shown by -V (default: the git revision)")
if(OSTREL_REVISION STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE OSTREL_GIT_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE git_result)
  endif()
  if(NOT git_result EQUAL 0 OR OSTREL_GIT_REVISION STREQUAL "")
    set(OSTREL_GIT_REVISION "unknown")
  endif()
  set(OSTREL_BUILD_REVISION ${OSTREL_GIT_REVISION})
else()
  set(OSTREL_BUILD_REVISION ${OSTREL_REVISION})
endif()
# The compilation time is the time of configuring, or SOURCE_DATE_EPOCH (seconds since the epoch, read as
# UTC) when it is set, so that two builds of one revision are identical to the byte.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not \"$ENV{SOURCE_DATE_EPOCH}\"")
  endif()
  set(utc UTC) # string(TIMESTAMP) itself takes the time from SOURCE_DATE_EPOCH
endif()
string(TIMESTAMP OSTREL_COMPILE_DATE "%b %d %Y" ${utc})
string(TIMESTAMP OSTREL_COMPILE_TIME "%H:%M:%S" ${utc})
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
# __FILE__ relative to the top of the tree, so that the programs do not depend on where it was checked out
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
