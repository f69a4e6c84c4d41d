# SPDX-License-Identifier: MIT
# Installation of what is not a target: the CMake package (find_package(ostrel) -> ostrel::ostrel), the
# pkg-config file, manual pages and shell completion. Component "programs" holds the programs with their
# manual pages and completion, "dev" the library, headers, pkg-config file and CMake package.
include(CMakePackageConfigHelpers)
set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/ostrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ostrelConfig.cmake INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ostrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ostrelConfig.cmake ${CMAKE_BINARY_DIR}/ostrelConfigVersion.cmake
  DESTINATION ${OSTREL_CMAKE_DIR} COMPONENT dev)

# the pkg-config file finds the prefix from where it lies, as many levels up as the library directory is
# deep (lib/pkgconfig, or lib/<multiarch triplet>/pkgconfig on Debian)
file(RELATIVE_PATH OSTREL_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" OSTREL_PC_PREFIX ${OSTREL_PC_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/ostrel.pc.in ${CMAKE_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

file(GLOB OSTREL_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1)
install(FILES ${OSTREL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
file(GLOB OSTREL_COMPLETIONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/completion/*)
install(FILES ${OSTREL_COMPLETIONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT programs)
