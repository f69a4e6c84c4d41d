# SPDX-License-Identifier: MIT
# The source archive, `make package_source` in a build tree: the tree as committed, without build trees,
# git's files or what a package build leaves behind. The Debian packages are built from debian/ with
# dpkg-buildpackage, not here.
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/build[^/]*/" "/\\.git$" "/\\.git/" "/compile_commands\\.json$" "__pycache__"
    "/obj-[^/]*/" "/debian/\\.debhelper/" "/debian/tmp/" "/debian/ostrel/" "/debian/libostrel-dev/"
    "/debian/files$" "/debian/[^/]*\\.substvars$" "/debian/[^/]*debhelper[^/]*$")

include(CPack)
